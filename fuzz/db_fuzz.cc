// Keys and values of the synchronisation database as read from disk; what
// decodes encodes and decodes again to the same record.
#include <cstdint>
#include <string>

#include "tesk/state/db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tesk::dbKey key;
  if (!tesk::decodeDBKey(bytes, &key)) {
    tesk::dbKey again;
    if (tesk::decodeDBKey(tesk::encodeDBKey(key), &again) || again.SrcPath != key.SrcPath ||
        again.DstPath != key.DstPath)
      __builtin_trap();
  }
  tesk::dbValue value;
  if (!tesk::decodeDBValue(bytes, &value)) {
    tesk::dbValue again;
    if (tesk::decodeDBValue(tesk::encodeDBValue(value), &again) || again.ModifyTime != value.ModifyTime ||
        again.Md5 != value.Md5 || again.IsDir != value.IsDir || again.Items.has_value() != value.Items.has_value())
      __builtin_trap();
  }
  return 0;
}

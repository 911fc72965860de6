// The emulator's reading of a Range header against an object size (the
// first eight bytes): a range it accepts lies inside the object.
#include <cstdint>
#include <cstring>
#include <string>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  int64_t objectSize = static_cast<int64_t>(raw >> 1);
  std::string header(reinterpret_cast<const char*>(data) + 8, size - 8);
  auto r = emu::parseRange(header, objectSize);
  if (r && (r->start < 0 || r->start > r->end || r->end >= objectSize)) __builtin_trap();
  return 0;
}

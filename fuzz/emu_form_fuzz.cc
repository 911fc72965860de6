// The emulator's decoders of request text: form bodies, percent escapes and
// Base64 (signatures and policies).
#include <cstdint>
#include <string>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)emu::parseForm(text);
  (void)emu::percentDecode(text);
  if (auto b = emu::base64Decode(text); b && emu::base64Decode(emu::base64Encode(*b)) != b) __builtin_trap();
  (void)emu::parseInt(text);
  return 0;
}

// The emulator's reading of a request's Date header; what it reads back
// prints as the same date.
#include <cstdint>
#include <string>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto t = emu::parseHttpDate(text);
  if (t && emu::parseHttpDate(emu::httpDate(*t)) != t) __builtin_trap();
  return 0;
}

// Percent decoding of paths and purge lists; escaping then unescaping gives
// the text back.
#include <cstdint>
#include <string>

#include "nimbra/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)nimbra::unescapeUri(text);
  if (nimbra::unescapeUri(nimbra::escapeUri(text)) != text) __builtin_trap();
  return 0;
}

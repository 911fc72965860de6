// A listing page as the service sends it. Unsafe names pass the decoder on
// purpose: the walk refuses and reports them.
#include <cstdint>
#include <string>

#include "nimbra/answer.h"
#include "nimbra/nimbra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)nimbra::parseBodyToFileInfos(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

// A listing page as the service sends it.
#include <cstdint>
#include <string>

#include "nimbra/nimbra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto page = nimbra::parseBodyToFileInfos(std::string(reinterpret_cast<const char*>(data), size));
  if (page.ok()) {
    // Names that would make a walk revisit a directory never come through.
    for (const auto& e : page.value.entries)
      if (e.Name.empty() || e.Name == "." || e.Name == ".." || e.Name.find('/') != std::string::npos) __builtin_trap();
  }
  return 0;
}

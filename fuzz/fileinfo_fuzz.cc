// Response headers read into FileInfo, in both modes, and HTTP dates. The
// input is header lines "Name: value"; the last line is also read as a date.
#include <cstdint>
#include <string>

#include "fake_http.h"
#include "nimbra/fileinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nimbra::Header h = fuzz::splitAnswer(text, nullptr);
  nimbra::parseHeaderToFileInfo(h, true);
  nimbra::parseHeaderToFileInfo(h, false);
  nimbra::Time t;
  nimbra::parseHTTPDate(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1), &t);
  return 0;
}

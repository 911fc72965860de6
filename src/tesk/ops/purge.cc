// CDN purges of URLs given and listed in a file: purge.
#include <string>
#include <vector>

#include "tesk/front/console.h"
#include "tesk/ops/ops.h"
#include "tesk/state/session.h"

namespace tesk {

void Session::Purge(std::vector<std::string> urls, const std::string& listFile) {
  if (!listFile.empty()) {
    const std::string text = ops::readWholeFile(listFile);
    // Lines are taken as they are: only empty ones are skipped.
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) urls.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  for (auto& url : urls) {
    if (url.rfind("http", 0) != 0) url = "http://" + url;
  }
  if (urls.empty()) return;

  auto refused = updriver->Purge(urls);
  if (!refused.value.empty()) {
    PrintError("Purge failed urls:");
    for (const auto& url : refused.value) PrintError("%s", url);
    PrintErrorAndExit("too many fails");
  }
  if (refused.err) PrintErrorAndExit("purge error: %v", refused.err);
}

}  // namespace tesk

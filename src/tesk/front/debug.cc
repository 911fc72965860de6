#include "tesk/front/debug.h"

#include <atomic>
#include <string>

#include "common/shown.h"
#include "nimbra/http.h"
#include "tesk/front/console.h"

namespace tesk {

namespace {
std::atomic<bool> gShowing{false};
}  // namespace

bool showingRequests() { return gShowing.load(); }

void showRequests(bool headers) {
  gShowing = true;
  nimbra::setDebugSink(
      [](const std::string& text) {
        // A header of the answer is the service's text: each line is
        // escaped on its own, so the lines stay lines.
        std::string out;
        size_t at = 0;
        for (;;) {
          const size_t nl = text.find('\n', at);
          out += common::escapeShown(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
          if (nl == std::string::npos) break;
          out += '\n';
          at = nl + 1;
        }
        detail::writeErr(out);
      },
      headers);
}

}  // namespace tesk

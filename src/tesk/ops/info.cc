// The session summary, with its size formatter.
#include <cstdio>
#include <string>

#include "tesk/front/console.h"
#include "tesk/state/session.h"

namespace tesk {

// Usage is fetched before anything is printed, so a failed lookup reports its error ahead of the
// summary.
void Session::Info() {
  auto usage = updriver->Usage();
  if (usage.err) PrintErrorAndExit("usage: %v", usage.err);
  Print("ServiceName:   %s\nOperator:      %s\nCurrentDir:    %s\nUsage:         %s", Bucket, Operator, CWD,
        humanizeSize(usage.value));
}

std::string humanizeSize(int64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double f = double(bytes);
  int i = 0;
  // Stops at the last unit: 2048 TB stays "2048TB".
  while (f >= 1024 && i < 4) {
    f /= 1024;
    ++i;
  }
  // Keeps about four significant digits: 1536 becomes 1.5, then "1.500".
  const char* format = f < 10 ? "%.3f" : f < 100 ? "%.2f" : f < 1000 ? "%.1f" : "%.0f";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, f);
  std::string text = buf;
  // Only fractions are trimmed; a whole "1000" must keep its zeros.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + units[i];
}

}  // namespace tesk

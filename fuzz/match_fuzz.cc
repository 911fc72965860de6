// The selection filters: name patterns (from the command line, matched
// against names the service sends), --mtime values and wildcard arguments.
// The input is a pattern, a NUL byte, then a name, each at most 4 KiB (a
// pattern is a command-line argument, a name one path element).
#include <cstdint>
#include <string>

#include "tesk/ops/match.h"

constexpr size_t kPiece = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto nul = text.find('\0');
  std::string pattern = text.substr(0, nul);
  std::string name = nul == std::string::npos ? std::string() : text.substr(nul + 1);
  if (pattern.size() > kPiece || name.size() > kPiece) return 0;
  (void)tesk::matchPattern(pattern, name);
  tesk::MatchConfig mc;
  if (!tesk::parseMTime(name, mc)) {
    nimbra::FileInfo entry;
    entry.Name = pattern;
    mc.Wildcard = name;
    (void)tesk::IsMatched(entry, mc);
  }
  (void)tesk::splitWildcard(text);
  return 0;
}

// Selection filters shared by ls, rm and get: a name pattern, modification
// time bounds and the kind of entry, tested entry by entry.
#pragma once

#include <string>

#include "common/error.h"
#include "nimbra/fileinfo.h"

namespace tesk {

struct MatchConfig {
  std::string Wildcard;  // empty: every name
  int TimeType = 0;      // 0 none, 1 Before only, 2 After only, 3 both
  nimbra::Time Before = nimbra::kZeroTime;  // strictly older than this
  nimbra::Time After = nimbra::kZeroTime;   // strictly newer than this
  std::string Start;  // name range of the download command
  std::string End;
  int ItemType = 0;  // 0 any, 1 directories only, 2 files only
};

// Whether the entry passes the name, time and kind tests (Start and End
// play no part).
bool IsMatched(const nimbra::FileInfo& entry, const MatchConfig& config);

// Whole-name pattern match: "*" any run and "?" any one character, neither
// matching "\"; "[...]" classes with ranges, "^" negates; no escape
// character, "/" is ordinary. A malformed pattern matches nothing.
bool matchPattern(const std::string& pattern, const std::string& name);

// Fills the time fields from an --mtime value (k, +k or -k days of 24
// hours); an empty value changes nothing, a malformed one changes nothing
// and is returned as an error.
common::Error parseMTime(const std::string& value, MatchConfig& config);

// A remote argument split into the path to work on and a name pattern: a
// last element holding "*" becomes the pattern and its directory the path;
// otherwise the argument itself, with no pattern.
struct WildcardSplit {
  std::string path;
  std::string wildcard;
};
WildcardSplit splitWildcard(const std::string& arg);

}  // namespace tesk

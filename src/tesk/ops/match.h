// Selection filters shared by ls, rm and get: a name pattern, modification
// time bounds and the kind of entry, tested entry by entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
  // The path of a fetched tree from the root that --include/--exclude
  // rules start at, with a trailing "/" (name-range mode), or empty.
  std::string TreeBase;
};

// Whether the entry passes the name, time and kind tests (Start and End
// play no part).
bool IsMatched(const nimbra::FileInfo& entry, const MatchConfig& config);

// Whole-name pattern match: "*" any run and "?" any one character, neither
// matching "\"; "[...]" classes with ranges, "^" negates; no escape
// character, "/" is ordinary. A malformed pattern matches nothing.
bool matchPattern(const std::string& pattern, const std::string& name);
// How many times matchPattern compiled a pattern in this process so far.
size_t namePatternCompilations();

// Fills the time fields from an --mtime value (k, +k or -k days of 24
// hours); an empty value changes nothing, a malformed one changes nothing
// and is returned as an error.
common::Error parseMTime(const std::string& value, MatchConfig& config);

struct CompiledPattern;

// The --include and --exclude rules of a transfer, in command-line order.
// A pattern without "/" is tested against an entry's name at any depth, one
// with "/" against its path from the tree's root ("/"-separated; a leading
// "/" only anchors). A trailing "/" makes a rule apply to directories only.
// "/" is the only separator: "*", "?" and classes match any byte but "/"
// (a backslash included), "**" any run of bytes, "/" included.
// The first rule that matches decides. A file that no rule matches is left
// out when every rule is an include rule, and kept otherwise; a directory
// is left out only by an exclude rule, and then nothing below it is looked at.
class PathFilter {
 public:
  // A pattern that does not compile is refused, and the rule not added.
  common::Error add(bool include, const std::string& pattern);
  bool empty() const { return rules_.empty(); }
  // rel: the entry's path from the tree's root, without a leading "/".
  bool includes(const std::string& rel, bool isDir) const;

 private:
  struct Rule {
    bool include = false;
    bool dirOnly = false;
    bool whole = false;  // tested against the whole path, not the name
    std::shared_ptr<const CompiledPattern> pattern;
  };
  std::vector<Rule> rules_;
  bool onlyIncludes_ = true;
};

// A remote argument split into the path to work on and a name pattern: a
// last element holding "*" becomes the pattern and its directory the path;
// otherwise the argument itself, with no pattern.
struct WildcardSplit {
  std::string path;
  std::string wildcard;
};
WildcardSplit splitWildcard(const std::string& arg);

}  // namespace tesk

// Selection filters: the name pattern, the --mtime forms and their bounds,
// the kind test and the wildcard split of a remote argument.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tesk/ops/match.h"

namespace tesk {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;

nimbra::Time clockNow() {
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

TEST(MatchPattern, Syntax) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", "anything.txt", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "sub/a.txt", true},  // "/" is ordinary
      {"*.txt", "sub/deeper/a.txt", true},
      {"*.txt", "sub\\a.txt", false},  // "*" never matches "\"
      {"a?c", "abc", true},
      {"a?c", "a\\c", false},  // nor does "?"
      {"a?c", "ac", false},
      {"a?c", "a\xc3\xa9" "c", true},  // "?" is one character, not one byte
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[abc]", "c", true},
      {"[a-]", "a", false},  // malformed: a range without its end
      {"[", "[", false},     // malformed: unclosed
      {"[", "", false},
      {"*[", "x[", false},
      {"[]]", "]", false},  // an empty class is malformed
      {"[^]", "x", false},
      {"a\\b", "a\\b", true},  // no escape character
      {"a\\*", "a\\x", true},
      {"a\\*", "a*", false},
      {"]", "]", true},
      {"f*", "f", true},
      {"f*o*o", "foxo", true},
      {"f*o*o", "foxa", false},
      {"f*o*o", "fooo", true},
      {"**a", "bba", true},
      {"a*b*c", "a\\b\\c", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"[\xff]", "\xff", false},  // invalid UTF-8 in a class is malformed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
  // A pathological pattern stays quick (no backtracking explosion).
  std::string name(2000, 'a');
  EXPECT_FALSE(matchPattern("*a*a*a*a*a*a*a*a*a*a*b", name));
}

// Every pattern of up to four pieces against every short name, set beside
// a plain backtracking matcher: the walk that skips unreachable positions
// and stops early gives the same answers.
bool reference(const std::vector<std::string>& p, size_t k, const std::string& n, size_t i) {
  if (k == p.size()) return i == n.size();
  const std::string& t = p[k];
  if (t == "*") {
    for (size_t j = i;; ++j) {
      if (reference(p, k + 1, n, j)) return true;
      if (j == n.size() || n[j] == '\\') return false;
    }
  }
  if (i == n.size()) return false;
  bool ok = t == "?"      ? n[i] != '\\'
            : t == "[a]"  ? n[i] == 'a'
            : t == "[^a]" ? n[i] != 'a'
                          : n[i] == t[0];
  return ok && reference(p, k + 1, n, i + 1);
}

TEST(MatchPattern, AgreesWithBacktrackingOnEveryShortCase) {
  const std::vector<std::string> pieces = {"a", "b", "\\", "*", "?", "[a]", "[^a]"};
  const std::string letters = "ab\\";
  std::vector<std::string> names = {""};
  for (size_t len = 1, from = 0; len <= 4; ++len) {
    size_t to = names.size();
    for (size_t k = from; k < to; ++k)
      for (char c : letters) names.push_back(names[k] + c);
    from = to;
  }
  std::vector<std::vector<std::string>> patterns = {{}};
  for (size_t len = 1, from = 0; len <= 4; ++len) {
    size_t to = patterns.size();
    for (size_t k = from; k < to; ++k)
      for (auto& pc : pieces) {
        auto p = patterns[k];
        p.push_back(pc);
        patterns.push_back(p);
      }
    from = to;
  }
  int wrong = 0;
  for (auto& p : patterns) {
    std::string text;
    for (auto& pc : p) text += pc;
    for (auto& n : names)
      if (matchPattern(text, n) != reference(p, 0, n, 0) && ++wrong <= 10)
        ADD_FAILURE() << "pattern \"" << text << "\" name \"" << n << "\"";
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ParseMTime, FormsAndBounds) {
  struct Case {
    const char* value;
    int type;
    int beforeDays;  // -1: not set
    int afterDays;
  } cases[] = {
      {"3", 3, 3, 4}, {"0", 3, 0, 1}, {"-0", 3, 0, 1}, {"+0", 1, 1, -1},
      {"+1", 1, 2, -1}, {"+3", 1, 4, -1}, {"-2", 2, -1, 2}, {"-3", 2, -1, 3},
  };
  for (const auto& c : cases) {
    MatchConfig m;
    const auto lo = clockNow();
    ASSERT_FALSE(parseMTime(c.value, m)) << c.value;
    const auto hi = clockNow();
    EXPECT_EQ(m.TimeType, c.type) << c.value;
    if (c.beforeDays >= 0) {
      EXPECT_GE(m.Before, lo - hours(24 * c.beforeDays)) << c.value;
      EXPECT_LE(m.Before, hi - hours(24 * c.beforeDays)) << c.value;
    } else {
      EXPECT_EQ(m.Before, nimbra::kZeroTime) << c.value;
    }
    if (c.afterDays >= 0) {
      EXPECT_GE(m.After, lo - hours(24 * c.afterDays)) << c.value;
      EXPECT_LE(m.After, hi - hours(24 * c.afterDays)) << c.value;
    } else {
      EXPECT_EQ(m.After, nimbra::kZeroTime) << c.value;
    }
  }
}

TEST(ParseMTime, MalformedValuesChangeNothing) {
  for (const char* v : {"3d", " 3", "3 ", "+", "-", "+-3", "--3", "1e3", "0x10", "3.5", "９",
                        "9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    MatchConfig m;
    m.TimeType = 7;
    auto err = parseMTime(v, m);
    EXPECT_TRUE(err) << v;
    EXPECT_NE(err.text().find(v), std::string::npos) << err.text();
    EXPECT_EQ(m.TimeType, 7) << v;
    EXPECT_EQ(m.Before, nimbra::kZeroTime);
    EXPECT_EQ(m.After, nimbra::kZeroTime);
  }
  MatchConfig m;
  EXPECT_FALSE(parseMTime("", m));
  EXPECT_EQ(m.TimeType, 0);
}

TEST(ParseMTime, AbsurdDaysSaturateInsteadOfOverflowing) {
  const nimbra::Time old = nimbra::timeFromUnix(-1000000000LL * 1000);  // about 30,000 BC
  nimbra::FileInfo entry;
  entry.time = old;
  struct Case {
    const char* value;
    bool matchesOld;
  } cases[] = {
      {"9223372036854775807", false},   // between two bounds far before any time
      {"+9223372036854775807", false},  // nothing is older than that
      {"-9223372036854775808", true},   // everything is newer than that
      {"-1", false},
  };
  for (const auto& c : cases) {
    MatchConfig m;
    ASSERT_FALSE(parseMTime(c.value, m)) << c.value;
    EXPECT_EQ(IsMatched(entry, m), c.matchesOld) << c.value;
  }
}

TEST(IsMatched, TimeBoundsAreExcludedAndKindIsTested) {
  const nimbra::Time b = nimbra::timeFromUnix(2000000), a = nimbra::timeFromUnix(1000000);
  struct Case {
    int type;
    nimbra::Time t;
    bool want;
  } cases[] = {
      {1, b, false}, {1, b - microseconds(1), true},
      {2, a, false}, {2, a + microseconds(1), true},
      {3, a, false}, {3, b, false}, {3, a + microseconds(1), true}, {3, b + hours(1), false},
      {0, b + hours(1), true}, {9, a - hours(1), true},
  };
  for (const auto& c : cases) {
    MatchConfig m;
    m.TimeType = c.type;
    m.Before = b;
    m.After = a;
    nimbra::FileInfo e;
    e.time = c.t;
    EXPECT_EQ(IsMatched(e, m), c.want) << "type " << c.type;
  }

  nimbra::FileInfo dir, file;
  dir.Name = "d";
  dir.IsDir = true;
  file.Name = "f.txt";
  for (int kind : {0, 1, 2}) {
    MatchConfig m;
    m.ItemType = kind;
    EXPECT_EQ(IsMatched(dir, m), kind != 2);
    EXPECT_EQ(IsMatched(file, m), kind != 1);
  }
  // Directories only: a file never matches, whatever its name.
  MatchConfig dirsOnly;
  dirsOnly.ItemType = 1;
  dirsOnly.Wildcard = "*";
  EXPECT_FALSE(IsMatched(file, dirsOnly));
  // The name range is not a filter here.
  MatchConfig range;
  range.Start = "/z";
  range.End = "/zz";
  EXPECT_TRUE(IsMatched(file, range));
  // A pattern applies to the whole name.
  MatchConfig pat;
  pat.Wildcard = "*.txt";
  EXPECT_TRUE(IsMatched(file, pat));
  pat.Wildcard = "[";
  EXPECT_FALSE(IsMatched(file, pat));
}

TEST(SplitWildcard, DirectoryAndPattern) {
  struct Case {
    const char* arg;
    const char* path;
    const char* wildcard;
  } cases[] = {
      {"/logs/*.txt", "/logs", "*.txt"},
      {"logs/./x/../*.txt", "logs", "*.txt"},
      {"*.txt", ".", "*.txt"},
      {"/*", "/", "*"},
      {"a?c", "a?c", ""},  // "?" alone is not a pattern
      {"d/[ab]", "d/[ab]", ""},
      {"dir/", "dir/", ""},  // a trailing "/" is kept, no pattern
      {"dir/*/", "dir/*", "*"},
      {"", "", ""},
      {"/", "/", ""},
      {"//", "//", ""},
      {"/a/b", "/a/b", ""},
  };
  for (const auto& c : cases) {
    auto s = splitWildcard(c.arg);
    EXPECT_EQ(s.path, c.path) << c.arg;
    EXPECT_EQ(s.wildcard, c.wildcard) << c.arg;
  }
}

// --include / --exclude: each rule list ("+" include, "-" exclude) against
// entries given as their path from the tree's root.
TEST(PathFilter, RulesDecideInOrder) {
  struct Case {
    std::vector<std::string> rules;
    const char* rel;
    bool isDir;
    bool want;
  } cases[] = {
      {{}, "a.o", false, true},  // no rules: everything
      {{"-*.o"}, "a.o", false, false},
      {{"-*.o"}, "src/deep/a.o", false, false},  // a name rule at any depth
      {{"-*.o"}, "a.c", false, true},
      {{"-*.o"}, "x.o", true, false},  // a directory named like it too
      {{"-build"}, "build", true, false},
      {{"-build"}, "src/build", true, false},
      {{"-build"}, "build.txt", false, true},
      // A pattern with "/" is matched against the whole path.
      {{"-src/build"}, "src/build", true, false},
      {{"-src/build"}, "other/src/build", true, true},
      {{"-src/build"}, "build", true, true},
      {{"-/build"}, "build", true, false},  // a leading "/" anchors at the root
      {{"-/build"}, "src/build", true, true},
      {{"-src/*.o"}, "src/a.o", false, false},
      // "/" is the only separator: "*", "?" and classes stop at it, "**"
      // crosses it, and a backslash is an ordinary byte.
      {{"-src/*.o"}, "src/deep/a.o", false, true},
      {{"-src/**.o"}, "src/deep/a.o", false, false},
      {{"-src/**/a.o"}, "src/x/y/a.o", false, false},
      {{"-src/**"}, "src/x/y", true, false},
      {{"-src/**"}, "other/x", true, true},
      {{"-a?b"}, "a/b", false, true},
      {{"-x/a[^c]b"}, "x/a/b", false, true},
      {{"-*.pem"}, "server\\key.pem", false, false},
      {{"-*.pem"}, "dir/server\\key.pem", false, false},
      {{"-a?b"}, "a\\b", false, false},
      {{"-src/?.o"}, "src/a.o", false, false},
      {{"-[ab]*"}, "c/b.txt", false, false},
      {{"-[ab]*"}, "c/d.txt", false, true},
      // A trailing "/": directories only.
      {{"-cache/"}, "cache", true, false},
      {{"-cache/"}, "x/cache", true, false},
      {{"-cache/"}, "cache", false, true},
      {{"-a/cache/"}, "a/cache", true, false},
      // Only include rules: a file that matches none is left out, a
      // directory never.
      {{"+*.c"}, "a.c", false, true},
      {{"+*.c"}, "deep/a.c", false, true},
      {{"+*.c"}, "a.h", false, false},
      {{"+*.c"}, "src", true, true},
      {{"+*.c", "+*.h"}, "a.h", false, true},
      // The first match decides.
      {{"+keep.o", "-*.o"}, "keep.o", false, true},
      {{"+keep.o", "-*.o"}, "lose.o", false, false},
      {{"-*.o", "+keep.o"}, "keep.o", false, false},
      {{"+*.c", "-*"}, "a.c", false, true},
      {{"+*.c", "-*"}, "a.h", false, false},
      {{"+*.c", "-*"}, "src", true, false},  // "*" leaves the directory out
      {{"+src", "-*"}, "src", true, true},
      // With an exclude rule among them, a file that matches none is kept.
      {{"+*.c", "-*.o"}, "a.h", false, true},
      {{"-*.o", "+*.c"}, "README", false, true},
      {{"-*"}, "", true, false},
  };
  for (const auto& c : cases) {
    PathFilter f;
    std::string shown;
    for (const auto& r : c.rules) {
      EXPECT_FALSE(f.add(r[0] == '+', r.substr(1))) << r;
      shown += r + " ";
    }
    EXPECT_EQ(f.includes(c.rel, c.isDir), c.want) << shown << "| " << c.rel << (c.isDir ? " (dir)" : "");
  }
}

// A rule that does not compile is refused rather than left to match
// nothing (which would send what it was meant to leave out).
TEST(PathFilter, AMalformedRuleIsRefused) {
  for (const char* bad : {"[draft", "[", "a[]", "x[a-", "[b-]"}) {
    PathFilter f;
    common::Error err = f.add(false, bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_TRUE(f.empty()) << bad;
  }
  PathFilter f;
  EXPECT_FALSE(f.add(false, "[d]raft"));
  EXPECT_FALSE(f.includes("draft", false));
}

}  // namespace
}  // namespace tesk

namespace {

// A listing tests each entry against one pattern: it is compiled once, not
// once per entry (a pattern of 130 KB took 3 ms an entry to compile).
TEST(MatchPattern, APatternIsCompiledOncePerRunOfEntries) {
  const std::string pattern = std::string(130 * 1024, '?') + "*.log";
  tesk::MatchConfig mc;
  mc.Wildcard = pattern;
  const size_t before = tesk::namePatternCompilations();
  int matched = 0;
  for (int i = 0; i < 1000; ++i) {
    nimbra::FileInfo e;
    e.Name = std::string(130 * 1024, 'n') + std::to_string(i) + (i % 2 ? ".log" : ".txt");
    matched += tesk::IsMatched(e, mc);
  }
  EXPECT_EQ(matched, 500);
  EXPECT_EQ(tesk::namePatternCompilations() - before, 1u);
  // Another pattern is compiled anew, and the first one again after it.
  EXPECT_TRUE(tesk::matchPattern("a*", "abc"));
  EXPECT_FALSE(tesk::matchPattern(pattern, "short.log"));
  EXPECT_EQ(tesk::namePatternCompilations() - before, 3u);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/ascii.h"
#include "common/shown.h"
#include "common/utf8.h"

namespace {

TEST(Ascii, LowerTouchesOnlyTheLettersAToZ) {
  EXPECT_EQ(common::asciiLower("Content-MD5"), "content-md5");
  EXPECT_EQ(common::asciiLower("@[`{ 09"), "@[`{ 09");
  // Bytes of other letters (here "É" in UTF-8 and in Latin-1) stay as they are.
  EXPECT_EQ(common::asciiLower("\xc3\x89X\xc9"), "\xc3\x89x\xc9");
}

TEST(Ascii, HexDigitValues) {
  struct Case {
    char c;
    int want;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1},
               {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(common::hexDigitValue(c.c), c.want) << int(c.c);
}

TEST(UTF8, SequenceLengthAndCodePoint) {
  struct Case {
    std::string s;
    size_t i;
    size_t len;
    uint32_t cp;  // when len > 0
  } cases[] = {
      {"a", 0, 1, 'a'},
      {std::string("\0", 1), 0, 1, 0},
      {"\xc2\x80", 0, 2, 0x80},
      {"\xdf\xbf", 0, 2, 0x7ff},
      {"\xe0\xa0\x80", 0, 3, 0x800},
      {"\xef\xbf\xbd", 0, 3, 0xfffd},
      {"\xef\xa3\xbf", 0, 3, 0xf8ff},
      {"\xf0\x90\x80\x80", 0, 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 0, 4, 0x10ffff},
      {"x\xc3\xa9", 1, 2, 0xe9},
      // Not well formed.
      {"\x80", 0, 0, 0},              // a continuation byte first
      {"\xc0\x80", 0, 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0, 0},      // overlong three bytes
      {"\xf0\x8f\xbf\xbf", 0, 0, 0},  // overlong four bytes
      {"\xed\xa0\x80", 0, 0, 0},      // surrogate
      {"\xed\xbf\xbf", 0, 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0, 0},
      {"\xff", 0, 0, 0},
      {"\xc3", 0, 0, 0},              // cut short by the end
      {"\xe2\x82", 0, 0, 0},
      {"\xf0\x9f\x98", 0, 0, 0},
      {"\xc3(", 0, 0, 0},             // a continuation missing
      {"ab", 2, 0, 0},                // past the end
  };
  for (const auto& c : cases) {
    uint32_t cp = 0xdead;
    EXPECT_EQ(common::utf8SequenceAt(c.s, c.i, &cp), c.len) << testing::PrintToString(c.s) << " at " << c.i;
    EXPECT_EQ(cp, c.len > 0 ? c.cp : 0xdead) << testing::PrintToString(c.s) << " at " << c.i;
    EXPECT_EQ(common::utf8SequenceAt(c.s, c.i), c.len);
  }
}

}  // namespace

namespace {

TEST(Shown, EscapesWhatATerminalActsOn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\\x1bb", "a\\x1bb"},  // a backslash is kept
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\x1b[2J\rfake\n", "\\x1b[2J\\x0dfake\\x0a"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\u009b31m \\u0085"},
      {"\xc2\xa0 kept", "\xc2\xa0 kept"},  // U+00A0 is printable
      {"gpj.\xe2\x80\xae" "exe", "gpj.\\u202eexe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"\xe2\x81\xa5 \xe2\x81\xaa", "\xe2\x81\xa5 \xe2\x81\xaa"},  // U+2065, U+206A are not bidi controls
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"bad \xff\xc3 utf8 \xed\xa0\x80", "bad \\xff\\xc3 utf8 \\xed\\xa0\\x80"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::escapeShown(c.in), c.want) << c.want;
    EXPECT_EQ(common::needsShownEscape(c.in), c.in != c.want) << c.want;
  }
  // A whole message keeps its own lines and columns, nothing else.
  EXPECT_EQ(common::escapeShownLines("a\tb\n\x1b[2J\rc\n"), "a\tb\n\\x1b[2J\\x0dc\n");
}

}  // namespace

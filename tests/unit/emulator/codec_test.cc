// The emulator's own parsers of what clients send: HTTP dates and ranges.
#include <gtest/gtest.h>

#include "emulator/codec.h"

namespace {

// Number fields take digits only: a sign or blank is refused even where a lenient number parser
// would accept it, such as "-9" for the minutes. The weekday must also agree with the date.
TEST(EmulatorCodec, DatesOnlyInTheFixedFormWithDigits) {
  const std::time_t base = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<std::time_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", base},
      {"Sun, 06 Nov 1994 08:-9:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:-7 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 -8:49:37 GMT", std::nullopt},
      {"Sun, -6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov -994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:4 :37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(emu::parseHttpDate(tc.text), tc.want);
  }
  // The way back: formatting the same time gives exactly the text of the first case.
  EXPECT_EQ(emu::httpDate(base), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(EmulatorCodec, Ranges) {
  struct Case {
    const char* text;
    int64_t size, start, end;  // end -1: refused
  };
  // With size 100 the last byte is 99. "bytes=-10" starts at 100 - 10 = 90, "bytes=5-500" is cut
  // to 99, and "bytes=100-" starts past the end and is refused. A suffix longer than the content
  // gives all of it, but a start too large for 64 bits is refused.
  const Case cases[] = {
      {"bytes=0-9", 100, 0, 9},      {"bytes=90-", 100, 90, 99},  {"bytes=-10", 100, 90, 99},
      {"bytes=5-500", 100, 5, 99},   {"bytes=100-", 100, 0, -1},  {"bytes=9-5", 100, 0, -1},
      {"bytes=-0", 100, 0, -1},      {"bytes=0-1,3-4", 100, 0, -1}, {"bytes=+1-2", 100, 0, -1},
      {"bytes=-9223372036854775807", 100, 0, 99}, {"bytes=99999999999999999999-", 100, 0, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = emu::parseRange(tc.text, tc.size);
    // The end is inclusive and so never negative in an accepted range, which frees -1 to mark a
    // refusal; start is not looked at then.
    if (tc.end < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, tc.start);
    EXPECT_EQ(r->end, tc.end);
  }
}

}  // namespace

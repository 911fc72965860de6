#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::base64Encode(c.bytes), c.text);
    auto back = common::base64Decode(c.text);
    ASSERT_FALSE(back.err) << c.text << ": " << back.err.text();
    EXPECT_EQ(back.value, c.bytes) << c.text;
  }
}

// What a stored file or an auth string may carry, and the byte each refusal names.
TEST(Base64, DecodingSkipsLineBreaksAndNamesTheFirstWrongByte) {
  struct Case {
    std::string text;
    std::string bytes;  // when accepted
    int at;             // offset named by the refusal, -1 when accepted
  } cases[] = {
      {"Zm9v\nZm9v\n", "foofoo", -1},
      {"Zm\r\n9v", "foo", -1},
      {"\n\n", "", -1},
      {"Zg==\n", "f", -1},
      {"Zg=", "", 2},        // short last group with its padding
      {"Zm9", "", 3},        // short, no padding: the end is named
      {"Z=g=", "", 1},       // padding inside a group
      {"Zm9v!A==", "", 4},   // outside the alphabet
      {"Zm9v-_==", "", 4},   // the URL alphabet is not this one
      {"====", "", 0},
      {"Zm9v====", "", 4},   // more than two
      {"Zg==Zm9v", "", 2},   // padding before the end
      {"Z\ng=A", "", 3},     // offsets count the skipped breaks
      {"Zm 9v", "", 2},      // blanks are not skipped
  };
  for (const auto& c : cases) {
    auto got = common::base64Decode(c.text);
    if (c.at < 0) {
      ASSERT_FALSE(got.err) << c.text << ": " << got.err.text();
      EXPECT_EQ(got.value, c.bytes) << c.text;
    } else {
      EXPECT_EQ(got.err.text(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
    }
  }
}

}  // namespace

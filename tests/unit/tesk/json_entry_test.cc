// The --json form of a listing entry: names that are not UTF-8 keep their
// bytes through the private-use mapping, and the fields decode as written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "nimbra/nimbra.h"
#include "tesk/ops/listing.h"

namespace {

// The way back a script would take: U+F8FF then U+F700+B is the byte B, a
// doubled U+F8FF is one U+F8FF.
std::string unmark(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = common::utf8SequenceAt(s, i);
    if (n == 3 && common::decodeUTF8Char3(s, i) == common::kByteMark) {
      const unsigned next = common::decodeUTF8Char3(s, i + 3);
      if (next == common::kByteMark) {
        out.append(s, i, 3);
      } else {
        out += static_cast<char>(next - 0xF700);
      }
      i += 6;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

TEST(MarkInvalidBytes, IsLosslessAndValid) {
  const std::string cases[] = {
      "plain", "caf\xc3\xa9", "a\xff", "\xe9t\xe9", "\xc3", "mark \xef\xa3\xbf itself", "\xef\xa3\xbf\xff",
      "\xed\xa0\x80 surrogate", "\xf8\x88\x80\x80\x80 too long", std::string("nul\0byte", 8),
  };
  for (const auto& name : cases) {
    const std::string marked = common::markInvalidBytes(name);
    EXPECT_TRUE(common::validUTF8(marked)) << name;
    EXPECT_EQ(unmark(marked), name);
    if (common::validUTF8(name) && name.find("\xef\xa3\xbf") == std::string::npos) {
      EXPECT_EQ(marked, name);
    }
  }
  EXPECT_EQ(common::markInvalidBytes("a\xff"), "a\xef\xa3\xbf\xef\x9f\xbf");  // U+F8FF U+F7FF
}

TEST(JsonEntry, DecodesToTheEntrysFields) {
  // A page as the service sends it, with a name that is not UTF-8.
  auto page = nimbra::parseBodyToFileInfos(
      "{\"files\":[{\"type\":\"text/plain\",\"name\":\"r\xe9sum\xe9\",\"length\":12,\"last_modified\":1562234700}],"
      "\"iter\":\"g2gCZAAEbmV4dGQAA2VvZg\"}");
  ASSERT_FALSE(page.err) << page.err.text();
  ASSERT_EQ(page.value.entries.size(), 1u);
  nimbra::FileInfo e = page.value.entries[0];
  ASSERT_EQ(e.Name, "r\xe9sum\xe9");

  auto j = nlohmann::json::parse(tesk::ops::jsonEntry(e, "/d/" + e.Name));
  EXPECT_EQ(unmark(j["name"].get<std::string>()), "r\xe9sum\xe9");
  EXPECT_EQ(unmark(j["path"].get<std::string>()), "/d/r\xe9sum\xe9");
  EXPECT_EQ(j["type"], "file");
  EXPECT_EQ(j["size"], 12);
  EXPECT_EQ(j["time"], "2019-07-04T10:05:00Z");
  EXPECT_EQ(j["content_type"], "text/plain");
  EXPECT_FALSE(j.contains("md5"));  // the listing does not carry it

  nimbra::FileInfo dir;
  dir.Name = "sub";
  dir.IsDir = true;
  dir.MD5 = "5d41402abc4b2a76b9719d911017c592";
  dir.time = nimbra::Time{std::chrono::microseconds(1562234700123456LL)};
  j = nlohmann::json::parse(tesk::ops::jsonEntry(dir, "/sub"));
  EXPECT_EQ(j["type"], "folder");
  EXPECT_EQ(j["md5"], dir.MD5);
  EXPECT_EQ(j["time"], "2019-07-04T10:05:00.123456Z");
  // The zero time formats too.
  dir.time = nimbra::kZeroTime;
  EXPECT_EQ(nlohmann::json::parse(tesk::ops::jsonEntry(dir, "/sub"))["time"], "0001-01-01T00:00:00Z");
}

}  // namespace

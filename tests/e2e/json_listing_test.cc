// ls --json and tree --json against the emulator: every line is one JSON
// object, in the listing's order and with its filters, and nothing else is
// written to standard output.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <regex>

#include "e2e/fixture.h"

namespace {

// Runs ls and tree with --json on a small tree and compares the values of a key, in output order,
// with expected lists. SetUp builds the tree under d and then gives b.txt a fixed time, which the
// exact time checks and the age filter depend on. Output goes through decode, which checks it line
// by line, and then field, which picks out one key. Failing commands are compared with the same
// command run without --json.
class JsonListing : public e2e::Fixture {
 protected:
  void SetUp() override {
    e2e::Fixture::SetUp();
    put("d/b.txt", "hello");
    put("d/a/x.txt", "1234567");
    put("d/a/z", "z");
    // The quote and backslash must be escaped in JSON, and the percent sign must survive any
    // formatting. The leading digit sorts before letters, so the expected lists start with this
    // name.
    put("d/100% \"q\\.txt", "odd name");
    ASSERT_EQ(tesk({"mkdir", "d/empty"}).status, 0);
    setTime("d/b.txt", kJuly4);
  }
  static constexpr std::time_t kJuly4 = 1562234700;  // 2019-07-04T10:05:00Z
  // utimes fails on a path that does not exist, so the object has to be put first. Zero
  // microseconds match the exact comparisons, which expect a time without a fraction.
  void setTime(const std::string& path, std::time_t t) {
    timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(stored(path).c_str(), tv), 0) << path;
  }
  // Each line of out decoded on its own; a line that is not one JSON object
  // fails the test.
  static std::vector<nlohmann::json> decode(const std::string& out) {
    std::vector<nlohmann::json> got;
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    for (size_t pos = 0; pos < out.size();) {
      size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      // With exceptions turned off, bad text gives a discarded value, which fails the object
      // check. Two objects on one line fail too, because parse accepts nothing after the first
      // value.
      auto j = nlohmann::json::parse(out.substr(pos, nl - pos), nullptr, false);
      EXPECT_TRUE(j.is_object()) << out.substr(pos, nl - pos);
      if (j.is_object()) got.push_back(j);
      pos = nl + 1;
    }
    return got;
  }
  static std::vector<std::string> field(const std::vector<nlohmann::json>& lines, const char* key) {
    std::vector<std::string> v;
    // A missing or non-string value becomes "?", so the list keeps one entry per decoded line and
    // a mismatch shows its position.
    for (const auto& j : lines) v.push_back(j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "?");
    return v;
  }
};

using Names = std::vector<std::string>;

TEST_F(JsonListing, LsGivesOneObjectPerEntryInTheListingsOrder) {
  auto r = tesk({"ls", "--json", "d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = decode(r.out);
  EXPECT_EQ(field(lines, "name"), (Names{"100% \"q\\.txt", "a", "b.txt", "empty"}));
  EXPECT_EQ(field(lines, "path"), (Names{"/d/100% \"q\\.txt", "/d/a", "/d/b.txt", "/d/empty"}));
  EXPECT_EQ(field(lines, "type"), (Names{"file", "folder", "file", "folder"}));
  for (const auto& j : lines) {
    for (const char* key : {"name", "path", "type", "time", "content_type"}) {
      EXPECT_TRUE(j.contains(key) && j[key].is_string()) << key << " in " << j.dump();
    }
    EXPECT_TRUE(j["size"].is_number_integer()) << j.dump();
    if (j.contains("md5")) {
      EXPECT_TRUE(j["md5"].is_string()) << j.dump();
    }
    // RFC 3339 in UTC.
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")))
        << j.dump();
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["size"], 5);
  EXPECT_EQ(lines[2]["time"], "2019-07-04T10:05:00Z");
  EXPECT_EQ(lines[0]["size"], 8);

  // -r reverses it as it does the long listing.
  auto rev = decode(tesk({"ls", "--json", "-r", "d"}).out);
  EXPECT_EQ(field(rev, "name"), (Names{"empty", "b.txt", "a", "100% \"q\\.txt"}));
}

TEST_F(JsonListing, LsKeepsItsFilters) {
  struct Case {
    std::vector<std::string> args;
    Names names;
  };
  // Of the entries in d, b.txt alone is older than 365 days; the rest were just created. The
  // pattern [ab]* takes a and b.txt but not empty. An empty folder gives no lines and still
  // succeeds.
  const Case cases[] = {
      {{"ls", "--json", "-d", "d"}, {"a", "empty"}},
      {{"ls", "--json", "-c", "2", "d"}, {"100% \"q\\.txt", "a"}},
      {{"ls", "--json", "d/[ab]*"}, {"a", "b.txt"}},
      {{"ls", "--json", "-mtime", "+365", "d"}, {"b.txt"}},
      {{"ls", "--json", "d/empty"}, {}},
  };
  for (const auto& c : cases) {
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
    EXPECT_EQ(field(decode(r.out), "name"), c.names) << c.args[2];
  }
}

TEST_F(JsonListing, LsOfOneFileNamesItAndGivesItsDigest) {
  auto r = tesk({"ls", "--json", "/d/./b.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = decode(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["name"], "b.txt");
  EXPECT_EQ(lines[0]["path"], "/d/b.txt");
  EXPECT_EQ(lines[0]["type"], "file");
  EXPECT_EQ(lines[0]["size"], 5);
  EXPECT_EQ(lines[0]["time"], "2019-07-04T10:05:00Z");
  // value falls back to an empty string when md5 is absent, so a missing digest fails the
  // comparison instead of throwing.
  EXPECT_EQ(lines[0].value("md5", ""), e2e::md5Hex("hello"));
}

TEST_F(JsonListing, TreeGivesEveryEntryDepthFirstAndNoDrawing) {
  auto r = tesk({"tree", "--json", "d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = decode(r.out);
  // A folder's line comes before those of its contents, so x.txt and z stand between a and b.txt.
  // The starting folder d gets no line.
  EXPECT_EQ(field(lines, "path"),
            (Names{"/d/100% \"q\\.txt", "/d/a", "/d/a/x.txt", "/d/a/z", "/d/b.txt", "/d/empty"}));
  EXPECT_EQ(field(lines, "name"), (Names{"100% \"q\\.txt", "a", "x.txt", "z", "b.txt", "empty"}));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2]["size"], 7);
  EXPECT_EQ(lines[1]["type"], "folder");

  // From the working directory, paths stay absolute.
  ASSERT_EQ(tesk({"cd", "d/a"}).status, 0);
  EXPECT_EQ(field(decode(tesk({"tree", "--json"}).out), "path"), (Names{"/d/a/x.txt", "/d/a/z"}));
}

TEST_F(JsonListing, ErrorsStayOnStandardErrorWithTheSameStatus) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"ls", "missing"}},
      {{"ls", "d/*.none"}},
      {{"tree", "d/b.txt"}},
      {{"tree", "missing"}},
  };
  for (const auto& c : cases) {
    // The plain run supplies the expected status and message, so this test holds no error text of
    // its own. The option goes in right after the sub-command, giving for example ls --json
    // missing.
    auto plain = tesk(c.args);
    auto args = c.args;
    args.insert(args.begin() + 1, "--json");
    auto json = tesk(args);
    EXPECT_NE(plain.status, 0) << c.args[1];
    EXPECT_EQ(json.status, plain.status) << c.args[1];
    EXPECT_EQ(json.err, plain.err) << c.args[1];
    EXPECT_EQ(json.out, "") << c.args[1];
  }
}

}  // namespace

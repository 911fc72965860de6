// ls against the emulator: the exact long-listing lines, filters, limits
// and the descriptions of what was not found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "e2e/fixture.h"

namespace {

// Runs the ls command against objects placed in the emulator and checks its exit status, its error
// text and what it prints. Tests about layout compare whole lines, so they first pin modification
// times on the stored files with setTime and local, then build the expected text with line. Tests
// about selection and order cut the output down with names instead. The time range test works the
// other way round: it reads the dates out of the error message and checks them against the clock.
class List : public e2e::Fixture {
 protected:
  // Sets an object's modification time (local calendar time).
  void setTime(const std::string& path, std::time_t t) {
    timeval tv[2] = {{t, 0}, {t, 0}};
    // A failed ASSERT here returns from this helper only; the calling test records the failure and
    // carries on.
    ASSERT_EQ(::utimes(stored(path).c_str(), tv), 0) << path;
  }
  static std::time_t local(int year, int mon, int day, int hour, int min) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so July 2019 is stored as 119 and 6.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    // -1 lets mktime decide whether daylight saving applies on that date. The 0 left by tm{} would
    // shift summer times by an hour in zones that observe it.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }
  static int thisYear() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
  }
  // The last word of each line: the names a listing printed.
  static std::vector<std::string> names(const std::string& out) {
    std::vector<std::string> got;
    for (size_t pos = 0; pos < out.size();) {
      size_t nl = out.find('\n', pos);
      // On a last line without a newline, nl is npos and the huge length makes substr take the
      // rest.
      std::string l = out.substr(pos, nl - pos);
      // With no space in the line, rfind gives npos and adding 1 wraps to 0, so the whole line is
      // kept. A name that holds spaces would lose all but its last word.
      got.push_back(l.substr(l.rfind(' ') + 1));
      pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return got;
  }
  // The expected line of a file.
  static std::string line(const std::string& size12, const std::string& date, const std::string& name) {
    // The caller pads size12 to the 12-character column itself: size 5 is passed as eleven spaces
    // and the digit.
    return "-rw-rw-rw- 1 alice testbucket " + size12 + " " + date + " " + name + "\n";
  }
};

TEST_F(List, LineLayout) {
  // The expected lines show a clock time for dates in the current year and the year for older
  // ones, so the recent dates must follow the calendar.
  const int year = thisYear();
  put("d/this-year", std::string(1234, 'x'));
  setTime("d/this-year", local(year, 1, 2, 15, 30));
  put("d/long-ago", "12345");
  setTime("d/long-ago", local(2019, 7, 4, 10, 5));
  put("d/midnight", "twelve bytes");
  setTime("d/midnight", local(year, 3, 9, 0, 7));
  ASSERT_EQ(tesk({"mkdir", "d/sub"}).status, 0);
  setTime("d/sub", local(2020, 11, 30, 12, 0));

  auto r = tesk({"ls", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Lines come in name order, which differs from the order of creation above, and the directory
  // shows size 0.
  EXPECT_EQ(r.out, line("           5", "Jul 04  2019", "long-ago") +
                       line("          12", "Mar 09 12:07", "midnight") +  // 00:07 is 12:07 on the 12-hour clock
                       "drwxrwxrwx 1 alice testbucket            0 Nov 30  2020 sub\n" +
                       line("        1234", "Jan 02 03:30", "this-year"));

  // A single file is shown under its resolved path; -r changes only the order.
  EXPECT_EQ(tesk({"ls", "/d/./long-ago"}).out, line("           5", "Jul 04  2019", "/d/long-ago"));
  auto rev = tesk({"ls", "-r", "d"});
  EXPECT_EQ(rev.status, 0);
  EXPECT_EQ(rev.out.substr(0, rev.out.find('\n') + 1), line("        1234", "Jan 02 03:30", "this-year"));
  // Without an argument the working directory is listed; --color without a
  // terminal stays plain.
  ASSERT_EQ(tesk({"cd", "d"}).status, 0);
  // Relies on the cd of the separate run before it still being in force.
  EXPECT_EQ(tesk({"ls", "--color"}).out, r.out);
}

TEST_F(List, NamesArePrintedUnformatted) {
  // These names would come out changed if they were ever used as a printf format.
  for (const char* n : {"100%done", "%s%d%v", "50%"}) put(std::string("p/") + n, "z");
  auto r = tesk({"ls", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Byte order: '%' sorts before '1', and '1' before '5'.
  EXPECT_EQ(names(r.out), (std::vector<std::string>{"%s%d%v", "100%done", "50%"}));
}

TEST_F(List, CountStopsTheListingPromptly) {
  for (int i = 0; i < 10; ++i) put("ten/f" + std::to_string(i));
  const auto start = std::chrono::steady_clock::now();
  auto r = tesk({"ls", "-c", "2", "ten"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_LT(took, std::chrono::seconds(5 * testsupport::kSlowdown));  // no wait of its own
  // Zero, a negative count and one above the ten entries all list everything.
  for (const char* c : {"0", "-1", "20"}) {
    auto all = tesk({"ls", "-c", c, "ten"});
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 10) << c;
  }
}

// An existing directory with nothing to show gives status 0 and silence; a path, pattern or filter
// that leaves nothing gives 255, and a malformed --mtime value gives 2.
TEST_F(List, FiltersAndNotFound) {
  put("files/a.txt");
  put("files/b.log");
  put("mixed/x.txt");
  ASSERT_EQ(tesk({"mkdir", "mixed/dir.txt", "empty"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> names;  // of the lines, in order
    std::string err;
  } cases[] = {
      {{"ls", "-d", "files"}, 0, {}, ""},  // only files: nothing, and success
      {{"ls", "empty"}, 0, {}, ""},
      {{"ls", "-d", "mixed"}, 0, {"dir.txt"}, ""},
      {{"ls", "mixed/*.txt"}, 0, {"dir.txt", "x.txt"}, ""},
      {{"ls", "-d", "mixed/*.txt"}, 0, {"dir.txt"}, ""},
      {{"ls", "files/?.txt"}, 255, {}, "ls: cannot access /files/?.txt: No such file or directory\n"},
      {{"ls", "/*.nope"}, 255, {}, "ls: cannot access //*.nope: No such file or directory\n"},
      {{"ls", "files/*.nope"}, 255, {}, "ls: cannot access /files/*.nope: No such file or directory\n"},
      {{"ls", "nothing"}, 255, {}, "ls: cannot access /nothing: No such file or directory\n"},
      {{"ls", "--mtime", "+3", "files/a.txt"}, 255, {}, "ls: cannot access /files/a.txt: No such file or directory\n"},
      {{"ls", "--mtime", "3 ", "files"}, 2, {}, "ls files: parse mtime: not a whole number of days: \"3 \"\n"},
  };
  for (const auto& c : cases) {
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(names(r.out), c.names) << c.args.back();
  }
}

TEST_F(List, TimeRangeDescriptions) {
  put("fresh/f");
  put("old/g");
  // The age counts as 9 whole days, which "--mtime 9" below needs; the spare hour keeps it under
  // ten while the test runs.
  setTime("old/g", std::time(nullptr) - 10 * 86400 + 3600);  // nine days and 23 hours
  const std::regex shape(
      "ls: cannot access (/\\w+) timestamp@\\[([-0-9: ]+|-oo),([-0-9: ]+|\\+oo)\\]: No such file or directory\n");
  auto parse = [](const std::string& s) {
    std::tm tm{};
    tm.tm_isdst = -1;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << s;
    return std::mktime(&tm);
  };
  struct Case {
    const char* value;
    const char* dir;
    // Ends of the range in days before now. "3" means an age of at least 3 but under 4 days, so it
    // runs from 4 days ago to 3; "+3" needs 4 whole days, so it ends 4 days ago.
    int lowDays, highDays;  // -1: open end
  } cases[] = {{"3", "fresh", 4, 3}, {"-3", "old", 3, -1}, {"+3", "fresh", -1, 4}};
  for (const auto& c : cases) {
    // The program reads the precise clock; the coarse one behind time()
    // may lag it by a tick, across a second's edge.
    const auto preciseNow = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    // The program takes its own "now" somewhere between before and after, so each printed end must
    // fall between the two, shifted back by its days.
    const std::time_t before = preciseNow();
    auto r = tesk({"ls", "--mtime", c.value, c.dir});
    const std::time_t after = preciseNow();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, shape)) << r.err;
    EXPECT_EQ(m[1], std::string("/") + c.dir);
    for (auto [text, days, open] : {std::tuple{m[2].str(), c.lowDays, "-oo"}, std::tuple{m[3].str(), c.highDays, "+oo"}}) {
      if (days < 0) {
        EXPECT_EQ(text, open) << c.value;
        continue;
      }
      const std::time_t t = parse(text);
      EXPECT_GE(t, before - days * 86400 - 1) << c.value << " " << text;
      EXPECT_LE(t, after - days * 86400) << c.value << " " << text;
    }
  }
  // The same filters select what they should.
  EXPECT_EQ(tesk({"ls", "--mtime", "-3", "fresh"}).status, 0);
  EXPECT_EQ(tesk({"ls", "--mtime", "+3", "old"}).status, 0);
  EXPECT_EQ(tesk({"ls", "--mtime", "9", "old"}).status, 0);
}

TEST_F(List, ColourOnATerminal) {
  put("c/file");
  ASSERT_EQ(tesk({"mkdir", "c/sub"}).status, 0);
  auto r = e2e::runOnPty({e2e::teskPath(), "ls", "--color", "/c"}, tesk_->env(), true, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // 34 is the terminal code for blue and 0 resets it; the colour wraps the name alone, not the
  // space before it.
  EXPECT_NE(r.tty.find(" \x1b[34msub\x1b[0m"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find(" file"), std::string::npos) << r.tty;
  EXPECT_EQ(r.tty.find("\x1b[34mfile"), std::string::npos) << r.tty;
  // Without --color even a terminal gets no escape byte.
  auto plain = e2e::runOnPty({e2e::teskPath(), "ls", "/c"}, tesk_->env(), true, {});
  EXPECT_EQ(plain.tty.find('\x1b'), std::string::npos) << plain.tty;
}

}  // namespace

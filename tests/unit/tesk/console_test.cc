#include "tesk/front/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "capture.h"
#include "common/error.h"

namespace {

using tesktest::FdCapture;

TEST(Print, LineFeedAndNoValueRules) {
  struct Case {
    std::string format;
    std::string want;
  } cases[] = {
      {"", "\n"},                     // empty text: exactly one line feed
      {"done", "done\n"},             // a line feed is added
      {"done\n", "done\n"},           // but never a second one
      {"a\n\n", "a\n\n"},             // the text's own blank line stays
      {"100% sure", "100% sure\n"},   // no values: the format is written unchanged
      {"%s %d %%", "%s %d %%\n"},
  };
  for (const auto& c : cases) {
    FdCapture out(STDOUT_FILENO);
    tesk::Print(c.format);
    EXPECT_EQ(out.finish(), c.want) << "format: " << c.format;
  }
}

TEST(Print, FormatsWhenValuesAreGiven) {
  FdCapture out(STDOUT_FILENO);
  tesk::Print("%s has %d items, 100%%", "dir", 3);
  EXPECT_EQ(out.finish(), "dir has 3 items, 100%\n");
}

TEST(PrintError, AlwaysFormatsAndGoesToStandardError) {
  struct Case {
    std::string format;
    std::string want;
  } cases[] = {
      {"100%% done", "100% done\n"},
      {"", "\n"},
      {"failed\n", "failed\n"},
  };
  for (const auto& c : cases) {
    FdCapture err(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    tesk::PrintError(c.format);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), c.want) << "format: " << c.format;
  }
}

TEST(PrintOnlyVerbose, SilentWhenQuiet) {
  {
    FdCapture out(STDOUT_FILENO);
    tesk::PrintOnlyVerbose("DELETE %s OK", "/a");
    EXPECT_EQ(out.finish(), "DELETE /a OK\n");
  }
  tesk::IsVerbose = false;
  FdCapture out(STDOUT_FILENO);
  tesk::PrintOnlyVerbose("DELETE %s OK", "/a");
  tesk::IsVerbose = true;
  EXPECT_EQ(out.finish(), "");
}

TEST(Sprintf, Verbs) {
  using tesk::detail::sprintf;
  struct Case {
    std::string format;
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {"%s: %v", {"mkdir /a", "exists"}, "mkdir /a: exists"},
      {"[%12d]", {"42"}, "[          42]"},
      {"[%-12d]", {"42"}, "[42          ]"},
      {"[%05d]", {"-42"}, "[-0042]"},
      {"[%-15s]", {"name"}, "[name           ]"},
      {"[%8s]", {"name"}, "[    name]"},
      {"[%.2s]", {"name"}, "[na]"},
      {"%q", {"a\"b"}, "\"a\\\"b\""},
      {"%x", {"255"}, "ff"},
      {"%.2f", {"1.5"}, "1.50"},
      {"100%%", {}, "100%"},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s", {"a", "b"}, "a%!(EXTRA b)"},
      {"%d", {"abc"}, "%!d(abc)"},
      {"end %", {"x"}, "end %!(NOVERB)%!(EXTRA x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprintf(c.format, c.values), c.want) << "format: " << c.format;
  }
}

TEST(Sprintf, ErrorValuesPrintTheirText) {
  FdCapture err(STDERR_FILENO);
  tesk::PrintError("save config: %v", common::newError("disk full"));
  EXPECT_EQ(err.finish(), "save config: disk full\n");
}

// Many workers writing to both streams at once, which point at one file:
// every line must come out whole, and none may be lost.
TEST(Print, ConcurrentWritersProduceWholeLines) {
  const int kThreads = 8, kLines = 300;
  FdCapture err(STDERR_FILENO);
  FdCapture out(STDOUT_FILENO);
  // Point standard error at the same capture file as standard output.
  int savedErr = ::dup(STDERR_FILENO);
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      std::string filler(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2) tesk::Print("worker %d line %d %s", t, i, filler);
        else tesk::PrintError("worker %d line %d %s", t, i, filler);
      }
    });
  }
  for (auto& w : workers) w.join();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  std::string all = out.finish();
  err.finish();

  std::istringstream in(all);
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    int t = -1, i = -1;
    char rest[2048];
    ASSERT_EQ(std::sscanf(line.c_str(), "worker %d line %d %2047s", &t, &i, rest), 3) << line;
    ASSERT_EQ(std::string(rest), std::string(200 + t * 37, static_cast<char>('a' + t))) << line;
    seen.insert(line.substr(0, line.find(' ', line.find("line ") + 5)));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Standard output off a terminal is held in a buffer, which is written out
// before every message to standard error: with both streams in one file the
// lines keep the order in which they were printed.
TEST(Print, BufferedOffATerminalInOrderWithStandardError) {
  char path[] = "/tmp/tesk-order-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  std::fflush(nullptr);
  const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  ::dup2(file, STDOUT_FILENO);
  ::dup2(file, STDERR_FILENO);
  auto size = [file] { return ::lseek(file, 0, SEEK_END); };
  tesk::Print("one");
  tesk::PrintPartial("two ");
  const off_t held = size();
  tesk::PrintError("three");
  const off_t afterError = size();
  tesk::Print("four");
  tesk::FlushOutput();
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  std::string all(size_t(size()), '\0');
  ASSERT_EQ(::pread(file, all.data(), all.size(), 0), ssize_t(all.size()));
  ::close(file);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(afterError, off_t(std::string("one\ntwo three\n").size()));
  EXPECT_EQ(all, "one\ntwo three\nfour\n");
}

// The buffer is written out on the fatal path too, before the error.
TEST(PrintErrorAndExitDeathTest, WritesOutWhatStandardOutputHeld) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        tesk::Print("printed before");
        tesk::PrintErrorAndExit("then the error");
      },
      ::testing::ExitedWithCode(255), "printed before\nthen the error\n");
}

// Without an error message, as when the run's outcome alone ends it.
TEST(PrintErrorAndExitDeathTest, FailureExitWritesOutStandardOutput) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        tesk::Print("summary line");
        tesk::detail::exitFailure();
      },
      ::testing::ExitedWithCode(255), "summary line\n");
}

TEST(PrintErrorAndExitDeathTest, EndsTheProcessWith255) {
  EXPECT_EXIT(tesk::PrintErrorAndExit("get %s: %v", "/a", common::newError("refused")),
              ::testing::ExitedWithCode(255), "get /a: refused\n");
}

// A worker's fatal error ends the whole process, while other workers still
// run and the main thread waits on them.
TEST(PrintErrorAndExitDeathTest, FromAWorkerEndsEveryThread) {
  EXPECT_EXIT(
      {
        std::atomic<bool> stop{false};
        std::thread busy([&] {
          while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        std::thread failing([] { tesk::PrintErrorAndExit("fatal in worker"); });
        failing.join();
        busy.join();
      },
      ::testing::ExitedWithCode(255), "fatal in worker");
}

}  // namespace

#include "tesk/display/tree_progress.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <regex>

#include "common/io.h"
#include "support/test_support.h"
#include "tesk/display/progress_bar.h"

namespace {

using testsupport::TempDir;

// Everything drawn on a descriptor, read back from the file behind it.
struct Drawn {
  TempDir dir;
  std::unique_ptr<common::File> sink;
  size_t seen = 0;
  Drawn() { sink = std::move(common::File::open(dir.file("tty"), O_RDWR | O_CREAT, 0600).value); }
  std::string all() { return testsupport::readFile(dir.file("tty")); }
  // What was drawn since the last call, elapsed times written as "Ts" and
  // rates as "R/s" (a slow machine may take a second).
  std::string next() {
    std::string a = all();
    std::string out = a.substr(seen);
    seen = a.size();
    out = std::regex_replace(out, std::regex(", [0-9hm]+s, "), ", Ts, ");
    return std::regex_replace(out, std::regex(", [0-9.]+ [KMG]?i?B/s, "), ", R/s, ");
  }
};

TEST(TreeProgress, ShowsFilesBytesRateTimeAndFailures) {
  Drawn out;
  tesk::TreeProgress line(out.sink->fd(), 200);
  EXPECT_EQ(out.next(), "\rTotal: 0/0 files, 0 B, R/s, Ts, 0 failed\x1b[K");
  line.found(3);
  line.done(false);
  line.done(true);
  line.failure();  // a directory that could not be read
  line.addBytes(20 << 20);
  line.addBytes(-5);  // never backwards
  const auto later = tesk::TreeProgress::Clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(line.render(later), "Total: 2/3 files, 20.0 MiB, 2.0 MiB/s, 10s, 2 failed");
  // Narrow terminal: cut, one column kept free.
  tesk::TreeProgress narrow(out.sink->fd(), 20);
  EXPECT_EQ(narrow.render(later).size(), 19u);
}

TEST(TreeProgress, BarsAreDrawnAboveTheLine) {
  Drawn out;
  tesk::TreeProgress line(out.sink->fd(), 200);
  out.next();
  const std::string total = "\rTotal: 0/0 files, 0 B, R/s, Ts, 0 failed\x1b[K";
  // The first bar takes the line's row and pushes the line down ...
  line.drawBar("bar A 1", false);
  EXPECT_EQ(out.next(), "\rbar A 1\x1b[K\n" + total);
  // ... later drawings go one row up and come back.
  line.drawBar("bar A 2", false);
  EXPECT_EQ(out.next(), "\x1b[A\rbar A 2\x1b[K\n" + total);
  // A finished bar keeps its row; the next bar starts a fresh one.
  line.drawBar("bar A done", true);
  EXPECT_EQ(out.next(), "\x1b[A\rbar A done\x1b[K\n" + total);
  line.drawBar("bar B 1", false);
  EXPECT_EQ(out.next(), "\rbar B 1\x1b[K\n" + total);
  // A message takes the line's row, and the line is drawn below it; the
  // half-drawn bar stays above the message.
  line.aroundMessage([&] { ASSERT_EQ(::write(out.sink->fd(), "oops\n", 5), 5); });
  EXPECT_EQ(out.next(), "\r\x1b[Koops\n" + total);
  line.drawBar("bar B 2", false);
  EXPECT_EQ(out.next(), "\rbar B 2\x1b[K\n" + total);
  // The end: drawn once more and the line ended; afterwards bars and
  // messages are drawn as without the line.
  line.finish();
  EXPECT_EQ(out.next(), total + "\n");
  line.finish();
  line.found();
  EXPECT_EQ(out.next(), "");
  line.drawBar("bar C", true);
  EXPECT_EQ(out.next(), "\rbar C\n");
  line.aroundMessage([&] { ASSERT_EQ(::write(out.sink->fd(), "late\n", 5), 5); });
  EXPECT_EQ(out.next(), "late\n");
}

TEST(TreeProgress, CountsWhatBarsMoveForward) {
  Drawn out;
  tesk::TreeProgress line(out.sink->fd(), 200);
  const auto later = tesk::TreeProgress::Clock::now() + std::chrono::seconds(1);
  {
    tesk::ProgressBar bar("f", 1000, out.sink->fd(), 100, &line);
    bar.SetOffset(400);  // already there: not moved by this run
    bar.Set64(600);
    bar.Set64(500);  // an attempt given up: nothing taken back ...
    bar.Set64(700);  // ... and the bytes sent again count again
  }
  EXPECT_NE(line.render(later).find(", 400 B, "), std::string::npos) << line.render(later);
  // A counting bar draws nothing at all but counts too.
  const std::string before = out.all();
  {
    tesk::ProgressBar counting("", 100, -1, 0, &line);
    counting.Set64(100);
    EXPECT_TRUE(counting.finished());
  }
  EXPECT_NE(line.render(later).find(", 500 B, "), std::string::npos) << line.render(later);
  // Only the line itself may have been drawn meanwhile (it has no "%").
  EXPECT_EQ(out.all().substr(before.size()).find('%'), std::string::npos);
}

}  // namespace

#include "tesk/display/tree_progress.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <memory>
#include <regex>

#include "common/io.h"
#include "support/screen.h"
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
  // Narrow terminals: the rate goes first, then the bytes, then the words;
  // the counts, the time and the failures stay, one column kept free.
  struct Narrow {
    int width;
    std::string want;
  } narrow[] = {
      {50, "Total: 2/3 files, 20.0 MiB, 10s, 2 failed"},
      {40, "Total: 2/3 files, 10s, 2 failed"},
      {30, "Total: 2/3, 10s, 2 failed"},
      {20, "2/3, 10s, 2 failed"},
      {10, "2/3, 10s,"},
  };
  for (const auto& n : narrow) {
    tesk::TreeProgress t(out.sink->fd(), n.width);
    t.found(3);
    t.done(false);
    t.done(true);
    t.failure();
    t.addBytes(20 << 20);
    const auto at = tesk::TreeProgress::Clock::now() + std::chrono::milliseconds(10500);
    EXPECT_EQ(t.render(at), n.want) << n.width;
  }
}

TEST(TreeProgress, BarsAreDrawnAboveTheLineAndMessagesAboveThem) {
  Drawn out;
  const int width = 70;
  auto screen = [&] {
    testsupport::Screen sc(width);
    sc.feed(out.all());
    EXPECT_EQ(sc.wraps, 0);
    EXPECT_EQ(sc.staleTails, 0);
    return sc.lastRows(10);
  };
  using Rows = std::vector<std::string>;
  auto shape = [](const Rows& rows) {
    Rows s;
    for (const auto& r : rows) s.push_back(r.substr(0, r.find("  ")));
    return s;
  };
  tesk::TreeProgress line(out.sink->fd(), width);
  auto a = std::make_unique<tesk::ProgressBar>("/a", 100, out.sink->fd(), 0, &line);
  auto b = std::make_unique<tesk::ProgressBar>("/b", 100, out.sink->fd(), 0, &line);
  // One row per running bar, the line below them.
  Rows rows = screen();
  ASSERT_EQ(rows.size(), 3u) << out.all();
  EXPECT_EQ(shape(rows), (Rows{"/a", "/b", "Total: 0/0 files, 0 B, 0 B/s, 0s, 0 failed"}));
  // A finished bar stays above the live rows for good.
  a->Set64(100);
  rows = screen();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].find("100%"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1].substr(0, 2), "/b");
  // A message goes above the live rows, which are drawn again below it.
  line.lines().aroundMessage([&] { ASSERT_EQ(::write(out.sink->fd(), "oops\n", 5), 5); });
  rows = screen();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], "oops");
  EXPECT_EQ(rows[2].substr(0, 2), "/b");
  EXPECT_EQ(rows[3].substr(0, 6), "Total:");
  // A failed bar says so and is never shown complete.
  b->Set64(100 - 1);
  b->Fail();
  rows = screen();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[2].find("failed"), std::string::npos) << rows[2];
  EXPECT_EQ(rows[2].find("100%"), std::string::npos) << rows[2];
  // A bar given up without a result leaves no trace.
  auto c = std::make_unique<tesk::ProgressBar>("/c", 100, out.sink->fd(), 0, &line);
  c.reset();
  EXPECT_EQ(screen().size(), 4u);
  // The end: the line is drawn once more and left; nothing is drawn later.
  line.finish();
  const std::string ended = out.all();
  EXPECT_EQ(ended.back(), '\n');
  line.finish();
  line.found();
  EXPECT_EQ(out.all(), ended);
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
  {
    // Parts a continued upload finds on the service are shown, but neither
    // the line nor the bar's rate counts them.
    tesk::ProgressBar resumed("r", 100000, out.sink->fd(), 100, &line);
    resumed.AddOffset(60000);
    resumed.Set64(70000);
    EXPECT_EQ(resumed.position(), 70000);
    const std::string shown = resumed.render(tesk::ProgressBar::Clock::now() + std::chrono::seconds(10));
    EXPECT_NE(shown.find(" 70%"), std::string::npos) << shown;
    // 10000 bytes in about 10 s (the 70000 shown would make 6.8 KiB/s).
    std::smatch rate;
    ASSERT_TRUE(std::regex_search(shown, rate, std::regex(R"(, ([0-9]+) B/s\))"))) << shown;
    EXPECT_GE(std::stoi(rate[1]), 900) << shown;
    EXPECT_LE(std::stoi(rate[1]), 1000) << shown;
    // Read but not yet stored: one byte short of the total until Complete.
    resumed.HoldBeforeTotal();
    resumed.Set64(100000);
    EXPECT_FALSE(resumed.finished());
    EXPECT_NE(resumed.render(tesk::ProgressBar::Clock::now()).find(" 99%"), std::string::npos);
    resumed.Complete();
    EXPECT_TRUE(resumed.finished());
  }
  // 500 before, and the 40000 bytes this run sent.
  EXPECT_NE(line.render(later).find(", 39.6 KiB, "), std::string::npos) << line.render(later);
}

}  // namespace

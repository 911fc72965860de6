/*
 * Exercises the terminal progress display together with the column, path and unit formatting it
 * relies on. Bars draw onto ordinary files instead of a terminal, so a test can read back what was
 * drawn, or call render with a time of its choosing. A scripted source feeds the wrapped reader
 * and real files take what the wrapped writer puts out; both pass their byte counts on to a bar.
 * ArrivalMeter sits in front of a bar and holds it short of the total until settle gives the final
 * count.
 */
#include "tesk/display/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "capture.h"
#include "support/test_support.h"
#include "tesk/front/console.h"

namespace {

using testsupport::TempDir;

// A character takes one column plus half its extra bytes in whole numbers, so three bytes give 1 +
// 2/2 = 2. Whatever fails strict UTF-8 decoding falls back to one column per byte.
TEST(Slen, CountsColumns) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"é", 1},                       // two bytes, one code point: (2-1)/2 = 0 extra
      {"中文", 4},                    // three bytes each: two columns each
      {"a中b", 4},
      {"\xff\xfe", 2},                // bytes outside UTF-8 count one each
      {"\xe4\xb8", 2},                // a cut sequence: each byte on its own
      {"\xed\xa0\x80", 3},            // a surrogate is no character
      {"\xc0\xaf", 2},                // nor is an overlong form
      {"😀", 2},                      // four bytes: 1 + 3/2
  };
  for (const auto& c : cases) EXPECT_EQ(tesk::slen(c.text), c.want) << c.text;
}

TEST(ShortPath, KeepsHeadAndTail) {
  const std::string p30 = "/abcdefghij/klmnopqrst/uvwxyz0";  // 30 bytes
  const std::string p31 = p30 + "1";
  ASSERT_EQ(p30.size(), 30u);
  // With width 30 a longer ASCII path keeps 13 columns of head and 14 of tail around the three
  // dots: 13 + 3 + 14 = 30. For the 31-byte path the tail therefore starts at byte 17.
  struct Case {
    std::string path;
    int width;
    std::string want;
  } cases[] = {
      {p30, 30, p30},
      {p31, 30, p31.substr(0, 13) + "..." + p31.substr(31 - 14)},
      {"/very/long/remote/directory/name/file.txt", 30, "/very/long/re.../name/file.txt"},
      {"short", 30, "short"},
      {"", 30, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tesk::shortPath(c.path, c.width), c.want) << c.path;
    EXPECT_LE(tesk::slen(tesk::shortPath(c.path, c.width)), c.width) << c.path;
  }
}

TEST(ShortPath, WideCharactersAreMeasuredTwoColumnsEach) {
  // 20 ideographs: 40 columns, so the path is shortened to at most 30.
  std::string cjk;
  // Each ideograph is three bytes in UTF-8, so the 45-byte prefix used at the end of the test is
  // exactly 15 whole characters.
  for (int i = 0; i < 20; ++i) cjk += "文";
  const std::string s = tesk::shortPath(cjk, 30);
  EXPECT_NE(s, cjk);
  EXPECT_NE(s.find("..."), std::string::npos);
  EXPECT_LE(tesk::slen(s), 30);
  // 15 ideographs are exactly 30 columns and stay.
  EXPECT_EQ(tesk::shortPath(cjk.substr(0, 45), 30), cjk.substr(0, 45));
}

TEST(LeftAlign, PadsToColumns) {
  struct Case {
    std::string text;
    // Blanks needed to reach 30 columns, not 30 bytes: the second text is 14 bytes but 10 columns,
    // so it gets 20 blanks where counting bytes would give 16.
    size_t blanks;
  } cases[] = {
      {"/a/b.txt", 22},              // 8 characters
      {"/文件/名字", 20},            // four ideographs and two slashes: 10 columns
      {std::string(30, 'x'), 0},
      {std::string(35, 'x'), 0},     // wider: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tesk::leftAlign(c.text, 30), c.text + std::string(c.blanks, ' ')) << c.text;
  }
}

// A source that gives chunks, then fails with bytes in hand.
class ScriptedReader : public common::Reader {
 public:
  // The call number alone picks the answer: 5 bytes, then 3 bytes along with the error, then zero
  // bytes without an error on each later call, which means end of data.
  common::Error read(char* buf, size_t cap, size_t* n) override {
    ++calls;
    if (calls == 1) {
      *n = std::min<size_t>(cap, 5);
      std::fill(buf, buf + *n, 'a');
      return {};
    }
    if (calls == 2) {
      *n = std::min<size_t>(cap, 3);
      std::fill(buf, buf + *n, 'b');
      // The count is already set when the error goes back, so a caller that ignores *n on failure
      // would lose these 3 bytes.
      return failure;
    }
    *n = 0;
    return {};
  }
  int calls = 0;
  // Kept as a member so that a test can compare the error that comes out of a wrapper with the
  // very one that went in.
  common::Error failure = common::newError("disk gone");
};

TEST(WrappedReader, PassesResultsThroughAndCountsBytesWithAnError) {
  ScriptedReader src;
  // Without a bar the reader must still pass data through and keep its own count.
  tesk::WrappedReader r(&src, nullptr);
  char buf[16];
  size_t n = 0;
  EXPECT_FALSE(r.read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(r.read(buf, sizeof buf, &n) == src.failure);
  EXPECT_EQ(n, 3u);
  // 5 bytes from the first read plus the 3 that came with the error.
  EXPECT_EQ(r.Copyed, 8);
  EXPECT_FALSE(r.read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u);  // the end of data, unchanged
  EXPECT_EQ(r.Copyed, 8);
}

TEST(WrappedReader, MovesItsBar) {
  TempDir dir;
  auto sink = common::File::open(dir.file("bar"), O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(sink.err);
  // The bar gets only the descriptor; sink is declared earlier and so outlives it, keeping the
  // open file around for every drawing.
  tesk::ProgressBar bar("label", 8, sink.value->fd(), 80);
  ScriptedReader src;
  tesk::WrappedReader r(&src, &bar);
  char buf[16];
  size_t n = 0;
  r.read(buf, sizeof buf, &n);
  // This read fails, yet its 3 bytes still move the bar: 5 + 3 reaches the total of 8, which is
  // what finishes it.
  r.read(buf, sizeof buf, &n);
  EXPECT_EQ(bar.position(), 8);
  EXPECT_TRUE(bar.finished());
}

TEST(NewFileWrappedWriter, ContinueAppendsAndCountsFromTheSize) {
  TempDir dir;
  const std::string path = dir.file("f");
  testsupport::writeFile(path, std::string(1000, 'x'));
  auto sink = common::File::open(dir.file("bar"), O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(sink.err);
  tesk::ProgressBar bar("f", 2000, sink.value->fd(), 100);
  auto w = tesk::NewFileWrappedWriter(path, &bar, true);
  ASSERT_FALSE(w.err) << w.err.text();
  // Both counts start at the size already on disk, so the four bytes written next lead to 1004 and
  // not to 4.
  EXPECT_EQ(w.value->Copyed, 1000);
  EXPECT_EQ(bar.position(), 1000);
  ASSERT_FALSE(w.value->write("yyyy", 4));
  EXPECT_EQ(w.value->Copyed, 1004);
  EXPECT_EQ(bar.position(), 1004);
  ASSERT_FALSE(w.value->Close());
  EXPECT_EQ(testsupport::readFile(path), std::string(1000, 'x') + "yyyy");
}

TEST(NewFileWrappedWriter, WithoutContinueTruncates) {
  TempDir dir;
  const std::string path = dir.file("f");
  testsupport::writeFile(path, std::string(1000, 'x'));
  auto w = tesk::NewFileWrappedWriter(path, nullptr, false);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.value->Copyed, 0);
  ASSERT_FALSE(w.value->write("new", 3));
  ASSERT_FALSE(w.value->Close());
  // Had the old content been kept, 997 of the x bytes would still follow the new text.
  EXPECT_EQ(testsupport::readFile(path), "new");
}

TEST(NewFileWrappedWriter, NewFilesAreNeverExecutable) {
  TempDir dir;
  // The umask belongs to the whole process and decides the final mode, so it is pinned here and
  // put back afterwards. With 022 a file created as 0666 ends up 0644; a stricter mask in the
  // caller's shell would change the result.
  const mode_t old = ::umask(022);
  // With continue on, the path does not exist yet, so this also covers resuming when there is
  // nothing to append to.
  for (bool cont : {false, true}) {
    const std::string path = dir.file(cont ? "continued" : "fresh");
    auto w = tesk::NewFileWrappedWriter(path, nullptr, cont);
    ASSERT_FALSE(w.err);
    w.value->Close();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
  }
  ::umask(old);
}

TEST(NewFileWrappedWriter, FailuresComeBackUnchanged) {
  // A missing parent directory makes open fail whoever runs the test, root included, which a
  // permission bit would not.
  auto w = tesk::NewFileWrappedWriter("/nonexistent-dir/x", nullptr, false);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.text(), "open /nonexistent-dir/x: No such file or directory");
}

TEST(AddBar, NoneWhenSwitchedOffOrNotOnATerminal) {
  // Both flags are shared by the process, hence saved here and restored at the end. They are
  // switched on one after the other, so the last check depends on the terminal test alone.
  const bool show = tesk::ShowProgress.load(), verbose = tesk::IsVerbose.load();
  tesk::ShowProgress = false;
  EXPECT_EQ(tesk::AddBar("/a", 10), nullptr);
  tesk::ShowProgress = true;
  tesk::IsVerbose = false;
  EXPECT_EQ(tesk::AddBar("/a", 10), nullptr);
  tesk::IsVerbose = true;
  {
    // Standard error pointed at a file: no bar, nothing written.
    tesktest::FdCapture err(STDERR_FILENO);
    EXPECT_EQ(tesk::AddBar("/a", 10), nullptr);
    EXPECT_EQ(err.finish(), "");
  }
  tesk::ShowProgress = show;
  tesk::IsVerbose = verbose;
}

// Everything a bar drew on its descriptor.
struct DrawnBar {
  // Members are destroyed in reverse order, so the file object goes before the directory that
  // holds the file.
  TempDir dir;
  std::unique_ptr<common::File> sink;
  DrawnBar() {
    auto f = common::File::open(dir.file("tty"), O_RDWR | O_CREAT, 0600);
    sink = std::move(f.value);
  }
  // Reads by path, so the position at which the bar writes stays untouched and the text can be
  // taken between two drawings.
  std::string text() { return testsupport::readFile(dir.file("tty")); }
};

TEST(ProgressBar, DrawsAtOnceThrottlesAndNeverSkipsTheLastDrawing) {
  DrawnBar out;
  tesk::ProgressBar bar(tesk::leftAlign("/r/file", 30), 100, out.sink->fd(), 120);
  const std::string first = out.text();
  EXPECT_EQ(first.substr(0, 1), "\r");
  EXPECT_NE(first.find("  0%"), std::string::npos) << first;
  // Moves right after a drawing are throttled away ...
  bar.Set64(10);
  bar.Set64(20);
  // Holds only while both moves fall within kThrottle of the drawing made by the constructor.
  EXPECT_EQ(out.text(), first);
  // ... but reaching the total is drawn at once and ends the line.
  bar.Set64(100);
  const std::string all = out.text();
  EXPECT_NE(all.find("100%"), std::string::npos) << all;
  EXPECT_EQ(all.back(), '\n');
  EXPECT_TRUE(bar.finished());
  bar.Set64(100);
  EXPECT_EQ(out.text(), all);  // nothing after completion
  // After the throttle interval a move is drawn.
  DrawnBar out2;
  tesk::ProgressBar bar2("x", 100, out2.sink->fd(), 120);
  std::this_thread::sleep_for(tesk::ProgressBar::kThrottle + std::chrono::milliseconds(10));
  bar2.Set64(50);
  EXPECT_NE(out2.text().find(" 50%"), std::string::npos);
}

TEST(ProgressBar, FillsTheLineAndShowsTheTheme) {
  DrawnBar out;
  const std::string label = tesk::leftAlign("/r/file", 30);
  tesk::ProgressBar bar(label, 1000, out.sink->fd(), 100);
  bar.Set64(500);
  // The move to 500 may have been throttled on the descriptor; render builds the line for the
  // given time and returns it, so the check does not depend on that.
  const std::string line = bar.render(tesk::ProgressBar::Clock::now());
  EXPECT_EQ(line.substr(0, 30), label);
  EXPECT_NE(line.find("\x1b[32m"), std::string::npos);
  EXPECT_NE(line.find(">\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("500 B/1000 B"), std::string::npos) << line;
  // Visible width is the terminal's less one column, whatever the numbers.
  std::string visible;
  // Colour sequences run from ESC to the next m and take no columns. The index is put on the m,
  // and the loop's own increment steps past it.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      i = line.find('m', i);
      continue;
    }
    visible += line[i];
  }
  EXPECT_EQ(tesk::slen(visible), 99) << visible;
  EXPECT_NE(visible.find("[====="), std::string::npos);
}

TEST(ProgressBar, TheStartingOffsetDoesNotCountTowardTheRate) {
  DrawnBar out;
  const int64_t mib = 1 << 20;
  tesk::ProgressBar bar("f", 2000 * mib, out.sink->fd(), 160);
  bar.SetOffset(1000 * mib);
  bar.Set64(1020 * mib);
  // 20 MiB moved in about 10 s: 2.0 MiB/s, not the 102 MiB/s of the position.
  const std::string line = bar.render(tesk::ProgressBar::Clock::now() + std::chrono::seconds(10));
  // The time given to render lies ten seconds ahead, so nothing has to wait. One decimal absorbs a
  // delay of up to about a quarter of a second: 20 / 10.25 still rounds to 2.0.
  EXPECT_NE(line.find("2.0 MiB/s"), std::string::npos) << line;
  // The percentage, unlike the rate, does include the offset: 1020 of 2000 is 51%.
  EXPECT_NE(line.find(" 51%"), std::string::npos) << line;
}

TEST(ProgressBar, WithoutATotalSpins) {
  DrawnBar out;
  // A total of -1 stands for an unknown length, so no position can finish the bar and there is no
  // percentage to show.
  tesk::ProgressBar bar("f", -1, out.sink->fd(), 80);
  bar.Set64(1 << 20);
  EXPECT_FALSE(bar.finished());
  const std::string line = bar.render(tesk::ProgressBar::Clock::now());
  EXPECT_NE(line.find("1.0 MiB"), std::string::npos) << line;
  EXPECT_EQ(line.find('%'), std::string::npos);
}

TEST(ArrivalMeter, MovesWithArrivalsAndReachesTheTotalOnlyAtTheEnd) {
  DrawnBar out;
  tesk::ProgressBar bar("f", 100, out.sink->fd(), 120);
  bar.SetOffset(10);
  // The meter starts at the same 10 as the bar's offset, which is why the first 25 bytes lead to
  // 35.
  tesk::ArrivalMeter meter(&bar, 10, 100);
  meter.add(25);  // part of a range, before it is written
  EXPECT_EQ(bar.position(), 35);
  meter.add(30);
  meter.add(-25);  // an attempt that is not kept
  EXPECT_EQ(bar.position(), 40);
  meter.add(1000);  // every byte arrived, none written yet
  // The sum is 40 + 1000 = 1040, but arrivals are capped at one below the total, because reaching
  // it would end the line before the data is written.
  EXPECT_EQ(bar.position(), 99);
  EXPECT_FALSE(bar.finished());
  meter.settle(100);
  EXPECT_TRUE(bar.finished());
  // A failed download shows what the file holds.
  tesk::ProgressBar failed("g", 100, out.sink->fd(), 120);
  tesk::ArrivalMeter m2(&failed, 0, 100);
  m2.add(70);
  m2.settle(40);
  // Settling may also move the bar back, here from 70 to the 40 bytes really held.
  EXPECT_EQ(failed.position(), 40);
  // A null bar is accepted; these calls only have to return without touching it.
  tesk::ArrivalMeter none(nullptr, 0, 100);
  none.add(5);
  none.settle(5);
}

TEST(FormatBytes, Units) {
  EXPECT_EQ(tesk::formatBytes(0), "0 B");
  EXPECT_EQ(tesk::formatBytes(1023), "1023 B");
  // 1536 / 1024 = 1.5. Plain bytes carry no decimal, larger units carry one.
  EXPECT_EQ(tesk::formatBytes(1536), "1.5 KiB");
  EXPECT_EQ(tesk::formatBytes(int64_t(1) << 30), "1.0 GiB");
  EXPECT_EQ(tesk::formatSeconds(5), "5s");
  EXPECT_EQ(tesk::formatSeconds(65), "1m5s");
  // 3723 = 1 × 3600 + 2 × 60 + 3.
  EXPECT_EQ(tesk::formatSeconds(3723), "1h2m3s");
}

}  // namespace

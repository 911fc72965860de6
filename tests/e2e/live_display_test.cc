// The live display as a user sees it, checked from the bytes written to a
// pseudo-terminal of 40, 80 and 200 columns: no line wider than the width
// less one, every redraw cleared to its end, no stale row left by a message
// or a failure, and Ctrl-C ending the lines with one line that says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "e2e/fixture.h"
#include "e2e/harness.h"
#include "support/screen.h"

namespace {

class LiveDisplay : public e2e::Fixture {
 protected:
  e2e::Options options() const override {
    e2e::Options o;
    o.faults = true;
    return o;
  }
  void SetUp() override {
    Fixture::SetUp();
    // Long names, so that every label must be shortened on a narrow line.
    for (int i = 0; i < 12; ++i) {
      put("photos/2026-summer-holiday-in-the-mountains/IMG_" + std::to_string(1000 + i) + "_camera_name.jpg",
          std::string(size_t(64 * 1024 * (1 + i % 3)), char('a' + i)));
    }
    put("big/disk-image-of-the-old-laptop.iso", std::string(size_t(3 * e2e::kMiB), 'z'));
  }
  e2e::PtyResult onPty(std::vector<std::string> args, int cols, std::vector<e2e::PtyInput> input = {},
                       std::map<std::string, std::optional<std::string>> more = {}) {
    args.insert(args.begin(), e2e::teskPath());
    auto env = tesk_->env();
    env["TESK_RETRY_UNIT_MS"] = "0";
    env["TERM"] = "xterm";
    env["NO_COLOR"] = std::nullopt;
    for (auto& [k, v] : more) env[k] = v;
    return e2e::runOnPty(args, env, false, input, true, cols);
  }
  // The rows the terminal shows, after checking the rules every drawing
  // keeps.
  static std::vector<std::string> seen(const e2e::PtyResult& r, int cols) {
    testsupport::Screen screen(cols);
    screen.feed(r.tty);
    EXPECT_EQ(screen.wraps, 0) << "a line wrapped at " << cols << " columns";
    EXPECT_LE(screen.widest, cols - 1) << cols;
    EXPECT_EQ(screen.staleTails, 0) << "a redraw left an old tail at " << cols << " columns";
    return screen.lastRows(1000);
  }
  static std::string joined(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r + "\n";
    return s;
  }
  testsupport::TempDir dst_;
};

TEST_F(LiveDisplay, FitsEveryWidthAndLeavesNoStaleRow) {
  // One entry fails on every try: its message comes in the middle of the
  // run, and its bar (if any) must say it failed.
  emu_->addFault("GET:/" + user().bucket + "/photos/*/IMG_1005_camera_name.jpg:500:0");
  emu_->addFault("GET:/" + user().bucket + "/photos/*:delay=30:0");
  for (int cols : {40, 80, 200}) {
    SCOPED_TRACE(cols);
    const std::string into = dst_.file("got" + std::to_string(cols));
    auto r = onPty({"get", "-w", "3", "/photos", into}, cols);
    EXPECT_EQ(r.status, 255) << r.tty;
    const auto rows = seen(r, cols);
    const std::string all = joined(rows);
    for (const auto& row : rows) {
      // A bar row is either complete or says it failed: none stranded part way.
      if (row.find('%') != std::string::npos) {
        EXPECT_NE(row.find("100%"), std::string::npos) << row << "\n" << all;
      }
    }
    // The message stands on rows of its own, whole.
    EXPECT_NE(all.find("\nget /photos/2026-summer-holiday-in-the-m"), std::string::npos) << all;
    // The overall line comes last and keeps its counts, time and failures.
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(std::regex_search(rows.back(), std::regex("12/12(,| files,).* [0-9]+s, 1 failed$"))) << all;
  }
}

TEST_F(LiveDisplay, ASingleBarRedrawsCleanlyAtEveryWidth) {
  emu_->addFault("GET:/" + user().bucket + "/big/*:delay=300:0");
  for (int cols : {40, 80, 200}) {
    SCOPED_TRACE(cols);
    auto r = onPty({"get", "/big/disk-image-of-the-old-laptop.iso", dst_.file("one" + std::to_string(cols))}, cols);
    EXPECT_EQ(r.status, 0) << r.tty;
    const auto rows = seen(r, cols);
    ASSERT_EQ(rows.size(), 1u) << joined(rows);
    EXPECT_NE(rows[0].find("100%"), std::string::npos) << rows[0];
    // Short of room the label is shortened in the middle; with room the
    // name and the sizes are all there.
    if (cols == 40) {
      EXPECT_NE(rows[0].find("..."), std::string::npos) << rows[0];
    }
    if (cols == 200) {
      EXPECT_EQ(rows[0].rfind(dst_.file("one200"), 0), 0u) << rows[0];
    }
    if (cols >= 80) {
      EXPECT_NE(rows[0].find("3.0 MiB/3.0 MiB"), std::string::npos) << rows[0];
    }
  }
}

TEST_F(LiveDisplay, AnUploadShowsWhatTheServiceTookAndAFailureAsOne) {
  testsupport::TempDir src;
  const std::string tree = src.file("album");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) testsupport::writeFile(tree + "/" + name, std::string(256 * 1024, 'p'));
  // b.jpg is refused on every try, the others answered only after 400 ms
  // (the first rule that matches holds).
  emu_->addFault("PUT:/" + user().bucket + "/up/b.jpg:403:0");
  emu_->addFault("PUT:/" + user().bucket + "/up/*:delay=400:0");
  auto r = onPty({"put", "-w", "3", tree, "/up"}, 80);
  EXPECT_EQ(r.status, 255) << r.tty;
  const auto rows = seen(r, 80);
  const std::string all = joined(rows);
  int complete = 0;
  for (const auto& row : rows) {
    if (row.find("/up/b.jpg") != std::string::npos && row.find("put ") != 0) {
      EXPECT_NE(row.find("failed"), std::string::npos) << all;
      EXPECT_EQ(row.find("100%"), std::string::npos) << all;
    }
    if (row.find("100%") == std::string::npos) continue;
    ++complete;
    // 256 KiB stored after at least 400 ms: no more than 640 KiB/s, whatever
    // the speed of reading the file.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row, m, std::regex(R"(, ([0-9.]+) (B|KiB|MiB|GiB)/s\))"))) << row;
    EXPECT_TRUE(m[2] == "B" || (m[2] == "KiB" && std::stod(m[1]) <= 640)) << row;
  }
  EXPECT_EQ(complete, 2) << all;
}

TEST_F(LiveDisplay, ANarrowerWindowIsFollowed) {
  // Twelve files of 600 ms each: the run goes on well past the moment the
  // program has surely seen the change.
  emu_->addFault("GET:/" + user().bucket + "/photos/*:delay=600:0");
  auto r = onPty({"get", "-w", "1", "/photos", dst_.file("resized")}, 200, {{"", false, "% [", 40}});
  EXPECT_EQ(r.status, 0) << r.tty;
  ASSERT_NE(r.settledAfterResize, std::string::npos) << "the run ended before the window changed";
  ASSERT_LT(r.settledAfterResize, r.tty.size()) << "nothing was drawn after the window changed";
  // What was drawn once the program knew: nothing wider than 39 columns.
  testsupport::Screen narrow(40);
  narrow.feed(r.tty.substr(r.settledAfterResize));
  EXPECT_EQ(narrow.wraps, 0);
  EXPECT_LE(narrow.widest, 39);
  // Before the change the rows used the width there was.
  testsupport::Screen wide(200);
  wide.feed(r.tty.substr(0, r.settledAfterResize));
  EXPECT_GT(wide.widest, 100);
}

TEST_F(LiveDisplay, SyncShowsABarForALargeFileOnly) {
  testsupport::TempDir src;
  const std::string dir = src.file("site");
  testsupport::writeFile(dir + "/small.txt", "small");
  // 100 MiB of zeros, made without writing them.
  const std::string big = dir + "/disk.img";
  testsupport::writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 100 * e2e::kMiB), 0);
  auto r = onPty({"sync", dir, "/site"}, 100);
  EXPECT_EQ(r.status, 0) << r.tty;
  const auto rows = seen(r, 100);
  const std::string all = joined(rows);
  EXPECT_NE(all.find("/site/disk.img"), std::string::npos) << all;
  EXPECT_NE(all.find("100% ["), std::string::npos) << all;
  EXPECT_NE(all.find("100.0 MiB/100.0 MiB"), std::string::npos) << all;
  EXPECT_EQ(all.find("small.txt "), std::string::npos) << all;
}

TEST_F(LiveDisplay, CtrlCEndsTheLinesAndSaysSo) {
  emu_->addFault("GET:/" + user().bucket + "/photos/*:delay=400:0");
  auto r = onPty({"get", "-w", "2", "/photos", dst_.file("stopped")}, 80, {{"\x03", false, "Total: "}});
  EXPECT_EQ(r.status, 128 + SIGINT) << r.tty;
  const auto rows = seen(r, 80);
  ASSERT_GE(rows.size(), 2u) << r.tty;
  EXPECT_EQ(rows.back(), "tesk: interrupted") << joined(rows);
  // The overall line was drawn again over the echoed ^C and ended.
  EXPECT_EQ(rows[rows.size() - 2].find("^C"), std::string::npos) << joined(rows);
  EXPECT_NE(joined(rows).find("Total: "), std::string::npos) << joined(rows);
}

TEST_F(LiveDisplay, NoColorAndDumbTerminals) {
  auto coloured = onPty({"get", "/big/disk-image-of-the-old-laptop.iso", dst_.file("c")}, 80);
  EXPECT_NE(coloured.tty.find("\x1b[32m"), std::string::npos) << coloured.tty;
  // NO_COLOR, whatever its value: the bar without colour codes.
  auto plain = onPty({"get", "/big/disk-image-of-the-old-laptop.iso", dst_.file("p")}, 80, {}, {{"NO_COLOR", ""}});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.tty.find("100%"), std::string::npos) << plain.tty;
  EXPECT_EQ(plain.tty.find("\x1b[3"), std::string::npos) << plain.tty;
  // TERM=dumb: no live lines at all, and the files still come.
  auto dumb = onPty({"get", "/photos", dst_.file("d")}, 80, {}, {{"TERM", "dumb"}});
  EXPECT_EQ(dumb.status, 0) << dumb.tty;
  EXPECT_EQ(dumb.tty.find('%'), std::string::npos) << dumb.tty;
  EXPECT_EQ(dumb.tty.find("Total:"), std::string::npos) << dumb.tty;
  EXPECT_EQ(dumb.tty.find('\x1b'), std::string::npos) << dumb.tty;
  // Listings too: a directory in colour only without NO_COLOR.
  auto env = tesk_->env();
  env["TERM"] = "xterm";
  env["NO_COLOR"] = std::nullopt;
  const std::vector<std::string> ls = {e2e::teskPath(), "ls", "-color", "/"};
  EXPECT_NE(e2e::runOnPty(ls, env, true, {}, true, 80).tty.find("\x1b[34m"), std::string::npos);
  env["NO_COLOR"] = "1";
  const auto uncoloured = e2e::runOnPty(ls, env, true, {}, true, 80);
  EXPECT_NE(uncoloured.tty.find("photos"), std::string::npos) << uncoloured.tty;
  EXPECT_EQ(uncoloured.tty.find("\x1b[34m"), std::string::npos) << uncoloured.tty;
  EXPECT_TRUE(testsupport::fileExists(dst_.file("d/2026-summer-holiday-in-the-mountains/IMG_1000_camera_name.jpg")));
}

}  // namespace

// The overall line of a tree's transfer, on a pseudo-terminal: get, put,
// upload and sync of a directory end with "Total: N/N files, ..." on the
// bottom line, per-file bars drawn above it; nothing of it on a pipe or
// with --quiet.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/harness.h"
#include "e2e/fixture.h"

namespace {

namespace fs = std::filesystem;

class OverallLine : public e2e::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    fs::create_directories(src_.file("tree/sub"));
    testsupport::writeFile(src_.file("tree/a.txt"), std::string(300 * 1024, 'a'));
    testsupport::writeFile(src_.file("tree/sub/b.txt"), std::string(200 * 1024, 'b'));
    testsupport::writeFile(src_.file("tree/sub/c.txt"), "c");
    for (const char* name : {"r/a.txt", "r/sub/b.txt", "r/sub/c.txt"}) put(name, std::string(100 * 1024, 'r'));
  }
  e2e::PtyResult onPty(std::vector<std::string> args) {
    args.insert(args.begin(), e2e::teskPath());
    auto env = tesk_->env();
    env["TESK_RETRY_UNIT_MS"] = "0";
    return e2e::runOnPty(args, env, false, {}, true);
  }
  // The last drawing of the line.
  static std::string lastLine(const std::string& tty) {
    const size_t at = tty.rfind("Total: ");
    if (at == std::string::npos) return "";
    return tty.substr(at, tty.find_first_of("\r\n\x1b", at) - at);
  }
  testsupport::TempDir src_, dst_;
};

TEST_F(OverallLine, EndsEveryTreeTransferOnATerminal) {
  const std::string tree = src_.file("tree");
  struct Case {
    std::vector<std::string> args;
    std::string files;  // the final count
    bool bars;          // per-file bars above the line
  } cases[] = {
      {{"get", "/r", dst_.file("got") + "/"}, "3/3 files", true},
      {{"put", tree, "/put"}, "3/3 files", true},
      {{"upload", tree, src_.file("tree/a.txt"), "--remote", "/up"}, "4/4 files", true},
      {{"sync", tree, "/synced"}, "3/3 files", false},
      {{"cp", "/r", "/copied"}, "3/3 files", false},  // no byte passes: 0 B
      {{"mv", "/copied", "/moved"}, "3/3 files", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = onPty(c.args);
    EXPECT_EQ(r.status, 0) << r.tty;
    const std::string last = lastLine(r.tty);
    EXPECT_TRUE(std::regex_match(last, std::regex("Total: " + c.files +
                                                  ", [0-9.]+ [KM]?i?B, [0-9.]+ [KMG]?i?B/s, [0-9hms]+, 0 failed")))
        << last << "\n" << r.tty;
    // The line is drawn last and then ended.
    EXPECT_NE(r.tty.find(last + "\x1b[K\r\n"), std::string::npos) << r.tty;
    if (c.bars) {
      EXPECT_NE(r.tty.find("100%"), std::string::npos) << r.tty;
      // A bar goes up to its row above the line and comes back down.
      EXPECT_NE(r.tty.find("\x1b[A\r"), std::string::npos) << r.tty;
    }
  }
  // On a pipe and with --quiet: nothing of it.
  auto piped = tesk({"get", "/r", dst_.file("piped") + "/"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find("Total:"), std::string::npos) << piped.err;
  auto quiet = onPty({"-q", "put", tree, "/quiet"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.tty.find("Total:"), std::string::npos) << quiet.tty;
  // A single file has its bar and no line.
  auto single = onPty({"get", "/r/a.txt", dst_.file("single.txt")});
  EXPECT_EQ(single.status, 0);
  EXPECT_NE(single.tty.find("100%"), std::string::npos) << single.tty;
  EXPECT_EQ(single.tty.find("Total:"), std::string::npos) << single.tty;
}

TEST_F(OverallLine, CountsFailuresAndKeepsMessagesOutOfTheLine) {
  // One entry of the directory always fails.
  emu_->addFault("GET:/" + user().bucket + "/r/sub/b.txt:500:0");
  auto r = onPty({"get", "/r", dst_.file("got") + "/"});
  EXPECT_EQ(r.status, 255);
  const std::string last = lastLine(r.tty);
  EXPECT_NE(last.find("3/3 files"), std::string::npos) << last;
  EXPECT_NE(last.find(", 1 failed"), std::string::npos) << last;
  // The message stands on a line of its own: the live lines were cleared
  // before it.
  EXPECT_TRUE(std::regex_search(r.tty, std::regex("\x1b\\[K(\x1b\\[[0-9]*A\r)?get /r/sub/b.txt: "))) << r.tty;
  EXPECT_EQ(r.tty.back(), '\n');

  // A file put cannot read counts as failed too.
  ASSERT_EQ(::mkfifo(src_.file("tree/pipe").c_str(), 0600), 0);
  r = onPty({"put", src_.file("tree"), "/put"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(lastLine(r.tty).find("4/4 files, "), std::string::npos) << r.tty;
  EXPECT_NE(lastLine(r.tty).find(", 1 failed"), std::string::npos) << r.tty;
}

}  // namespace

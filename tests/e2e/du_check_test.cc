// du and check against the emulator: their figures and lines, a listing or
// digest that fails in the middle, and that both only read.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/fixture.h"

namespace {

using ReadLines = std::vector<std::string>;

class ReadOnly : public e2e::Fixture {
 protected:
  e2e::Options options() const override { return {.faults = true}; }
  void SetUp() override {
    e2e::Fixture::SetUp();
    put("t/a.txt", std::string(100, 'a'));
    put("t/b/c.txt", std::string(20, 'c'));
    put("t/b/d/e.bin", std::string(3, 'e'));
    put("t/b/x.o", std::string(7, 'x'));
    std::filesystem::create_directories(stored("t/empty"));
    put("t/z/big", std::string(3000, 'z'));
  }
  // Requests since the mark other than reads.
  std::vector<std::string> writes() { return e2e::writeRequests(settledLog()); }
  // The same tree on the local side.
  std::string localCopy() {
    const std::string dst = local_.file("t");
    std::filesystem::copy(stored("t"), dst, std::filesystem::copy_options::recursive);
    return dst;
  }
  testsupport::TempDir local_;
};

TEST_F(ReadOnly, DuPerDirectoryDepthFirst) {
  struct Case {
    ReadLines args;
    std::string out;
  } cases[] = {
      {{"du", "t"}, "3\t1\t/t/b/d\n30\t3\t/t/b\n0\t0\t/t/empty\n3000\t1\t/t/z\n3130\t5\t/t\n"},
      {{"du", "-s", "/t"}, "3130\t5\t/t\n"},
      {{"du", "-d", "1", "-w", "1", "t"}, "30\t3\t/t/b\n0\t0\t/t/empty\n3000\t1\t/t/z\n3130\t5\t/t\n"},
      {{"du", "-h", "-s", "t"}, "3.057KB\t5\t/t\n"},
      {{"du", "--exclude", "*.o", "--exclude", "z/", "t/"}, "3\t1\t/t/b/d\n23\t2\t/t/b\n0\t0\t/t/empty\n123\t3\t/t\n"},
      {{"du", "t/b/c.txt"}, "20\t1\t/t/b/c.txt\n"},
      {{"du", "--json", "-d", "1", "t/b"},
       "{\"path\":\"/t/b/d\",\"bytes\":3,\"files\":1,\"dirs\":0}\n{\"path\":\"/t/b\",\"bytes\":30,\"files\":3,\"dirs\":1}\n"},
  };
  for (const auto& c : cases) {
    emu_->mark();
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(writes(), ReadLines{}) << testing::PrintToString(c.args);
  }
  ASSERT_EQ(tesk({"cd", "/t/b"}).status, 0);
  auto r = tesk({"du", "-s"});
  EXPECT_EQ(r.out, "30\t3\t/t/b\n");
  r = tesk({"du", "t", "t/b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Incorrect Usage: du takes at most 1 argument, 2 given\nRun 'tesk help du' for usage.\n");
  // -h is du's own; its help says --help alone is help.
  r = tesk({"du", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--human-readable, -h"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--help, -h"), std::string::npos) << r.out;
  r = tesk({"du", "/missing"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
}

// A directory whose listing fails is reported; the others are still summed
// and printed, and the run fails.
TEST_F(ReadOnly, DuGoesOnPastAFailedListing) {
  emu_->addFault("GET:/testbucket/t/b:403:0");
  auto r = tesk({"du", "t"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "0\t0\t/t/b\n0\t0\t/t/empty\n3000\t1\t/t/z\n3100\t2\t/t\n");
  EXPECT_EQ(r.err.rfind("du /t/b: ", 0), 0u) << r.err;
}

TEST_F(ReadOnly, CheckFindsEachKindOfDifference) {
  const std::string local = localCopy();
  emu_->mark();
  auto r = tesk({"check", local, "t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "check: no differences in 5 files\n");
  // Listings and one HEAD per file of the same size; nothing else.
  int heads = 0;
  for (const auto& e : settledLog()) {
    const std::string m = e.value("method", "");
    EXPECT_TRUE(m == "GET" || m == "HEAD") << e.dump();
    heads += m == "HEAD" && e.value("target", "") != "/testbucket/t";
  }
  EXPECT_EQ(heads, 5);

  testsupport::writeFile(local + "/a.txt", std::string(99, 'a'));          // size
  testsupport::writeFile(local + "/b/c.txt", std::string(19, 'c') + "C");  // content
  testsupport::writeFile(local + "/new.txt", "n");                         // only local
  std::filesystem::create_directories(local + "/newdir/deeper");           // only local, once
  std::filesystem::remove_all(local + "/b/d");                             // only remote
  std::filesystem::remove(local + "/z/big");
  std::filesystem::create_directories(local + "/z/big");  // a directory for a file
  emu_->mark();
  r = tesk({"check", "-w", "3", local, "/t"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "size differs a.txt\n"
            "content differs b/c.txt\n"
            "only remote b/d/\n"
            "only local new.txt\n"
            "only local newdir/\n"
            "type differs z/big\n");
  EXPECT_EQ(r.err, "check: 6 differences in 4 files (2 only local, 1 only remote, 1 type differs, 1 size differs, "
                   "1 content differs)\n");
  EXPECT_EQ(writes(), ReadLines{});

  // Sizes only, rules, quiet.
  struct Case {
    ReadLines args;
    int status;
    std::string out;
  } cases[] = {
      {{"check", "--size-only", local, "t"},
       255, "size differs a.txt\nonly remote b/d/\nonly local new.txt\nonly local newdir/\ntype differs z/big\n"},
      {{"-q", "check", "--exclude", "a.txt", "--exclude", "new*", "--exclude", "/b", "--exclude", "z/", local, "t"}, 0, ""},
      {{"check", "--exclude", "/b", "--exclude", "z/", local + "/", "t"},
       255, "size differs a.txt\nonly local new.txt\nonly local newdir/\n"},
  };
  for (const auto& c : cases) {
    r = tesk(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
}

// A file whose digest cannot be had is reported, the rest is still
// compared, and the run fails; refusals come before any comparison.
TEST_F(ReadOnly, CheckFailuresAndRefusals) {
  const std::string local = localCopy();
  testsupport::writeFile(local + "/a.txt", std::string(99, 'a') + "A");
  emu_->addFault("HEAD:/testbucket/t/b/c.txt:403:0");
  auto r = tesk({"check", local, "t"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "content differs a.txt\n");
  EXPECT_NE(r.err.find("getinfo /t/b/c.txt: "), std::string::npos) << r.err;
  emu_->clearFaults();

  struct Case {
    ReadLines args;
    std::string err;
  } cases[] = {
      {{"check", local + "/a.txt", "t"}, "check: " + local + "/a.txt is a file and /t a directory\n"},
      {{"check", local + "/nothing", "t"}, ""},
  };
  for (const auto& c : cases) {
    r = tesk(c.args);
    EXPECT_EQ(r.status, 255) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
  }
  r = tesk({"check", local});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Incorrect Usage: check takes 2 arguments, 1 given\nRun 'tesk help check' for usage.\n");
  // Two files are compared as themselves.
  r = tesk({"check", local + "/b/c.txt", "t/b/c.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = tesk({"check", local + "/a.txt", "t/a.txt"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "content differs a.txt\n");
}

}  // namespace

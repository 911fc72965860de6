// cd, pwd and mkdir against the emulator, with the requests they send.
#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace {

using e2e::kUser;

// Each test gets its own service so that directories do not leak between
// tests; starting one takes milliseconds.
class WorkingDirectory : public e2e::Fixture {
 protected:
  // The requests an action sent, without the login check before it.
  std::vector<std::string> actionRequests() { return e2e::actionRequests(emu_->logSinceMark()); }
};

TEST_F(WorkingDirectory, CdMovesAroundAndIsRemembered) {
  ASSERT_EQ(tesk({"mkdir", "a/b"}).status, 0);
  struct Step {
    std::vector<std::string> args;
    std::string out;  // of cd, then of pwd in the next run
  } steps[] = {
      {{"cd", "a"}, "/a"},
      {{"cd", "b"}, "/a/b"},
      {{"cd", ".."}, "/a"},
      {{"cd", "/a/./b/../b/"}, "/a/b/"},  // the trailing slash is kept
      {{"cd", ".."}, "/a"},
      {{"cd"}, "/"},  // no argument: the root
      {{"cd", ".."}, "/"},  // never above the root
      {{"cd", "a/"}, "/a/"},
  };
  for (const auto& s : steps) {
    auto r = tesk(s.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tesk({"pwd"}).out, s.out + "\n");
  }
}

TEST_F(WorkingDirectory, CdToAFileOrNothingFailsAndKeepsTheDirectory) {
  emu_->putObject(kUser.bucket, "d/file.txt", "content");
  ASSERT_EQ(tesk({"cd", "d"}).status, 0);
  // Taken after the successful cd, so the comparison at the end covers only what the failing ones
  // do to the configuration file.
  auto before = testsupport::readFile(tesk_->cfgPath());
  struct Case {
    std::string arg, resolved;
  } cases[] = {
      {"file.txt", "/d/file.txt"},
      {"/d/file.txt/", "/d/file.txt/"},
      {"missing", "/d/missing"},
  };
  for (const auto& c : cases) {
    auto r = tesk({"cd", c.arg});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // The message names the resolved path, not the argument: "missing" under /d is reported as
    // /d/missing, and a trailing slash stays.
    EXPECT_EQ(r.err, "cd: " + c.resolved + ": Not a directory\n");
  }
  EXPECT_EQ(testsupport::readFile(tesk_->cfgPath()), before);
  EXPECT_EQ(tesk({"pwd"}).out, "/d\n");
}

TEST_F(WorkingDirectory, CdWithAFailingInformationRequestSaysHowItFailed) {
  ASSERT_EQ(tesk({"mkdir", "d"}).status, 0);
  // A refusal a second try would meet again (a 5xx is tried again): told as
  // it is, not as a directory that is not there.
  emu_->addFault("HEAD:/testbucket/d:403");
  auto r = tesk({"cd", "d"});
  emu_->clearFaults();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("getinfo /d: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("status=403"), std::string::npos) << r.err;
  EXPECT_EQ(tesk({"pwd"}).out, "/\n");
}

TEST_F(WorkingDirectory, MkdirRequestsTheDeepestFirstAndStopsAtTheRoot) {
  // Relative arguments below count from the root: "x/" then asks for /x/ and /x, and "y" for /y.
  ASSERT_EQ(tesk({"cd", "/"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
  } cases[] = {
      {{"a/b/c"}, {"/a/b/c", "/a/b", "/a"}},
      {{"/"}, {}},
      {{"x/", "y"}, {"/x/", "/x", "/y"}},
      {{"/p/../q//r"}, {"/q/r", "/q"}},
  };
  for (const auto& c : cases) {
    // Marked anew for each case, so that requests of earlier cases are not counted.
    emu_->mark();
    auto r = tesk([&] {
      std::vector<std::string> a{"mkdir"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto reqs = actionRequests();
    // Stops the test on a mismatch, because the loop below indexes c.paths by the position in
    // reqs.
    ASSERT_EQ(reqs.size(), c.paths.size()) << c.args[0];
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i], "POST /testbucket" + c.paths[i]) << c.args[0];
    }
  }
}

// The parents are requested up to the root, even the working directory itself, which already
// exists: n under /w gives /w/n, then /w.
TEST_F(WorkingDirectory, MkdirResolvesAgainstTheWorkingDirectory) {
  ASSERT_EQ(tesk({"mkdir", "w"}).status, 0);
  ASSERT_EQ(tesk({"cd", "w"}).status, 0);
  emu_->mark();
  ASSERT_EQ(tesk({"mkdir", "n"}).status, 0);
  EXPECT_EQ(actionRequests(), (std::vector<std::string>{"POST /testbucket/w/n", "POST /testbucket/w"}));
}

// The fault hits the parent, not the argument: /x/inner is requested first, /x then gets the 403,
// and /y is never requested.
TEST_F(WorkingDirectory, MkdirFailureStopsBeforeTheNextArgument) {
  emu_->addFault("POST:/testbucket/x:403");
  emu_->mark();
  auto r = tesk({"mkdir", "x/inner", "y"});
  emu_->clearFaults();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  // Only the start is compared: it names /x, the path that failed, though the argument was
  // x/inner.
  EXPECT_EQ(r.err.rfind("mkdir /x: ", 0), 0u) << r.err;
  EXPECT_EQ(actionRequests(), (std::vector<std::string>{"POST /testbucket/x/inner", "POST /testbucket/x"}));
}

}  // namespace

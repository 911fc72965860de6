// Several runs on one profile at the same time: the sessions file keeps
// every run's change, and a second sync is told at once that the database
// is in use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "e2e/fixture.h"

namespace {

using testsupport::EmuUser;
using testsupport::RunResult;

const EmuUser kUsers[] = {{"testbucket", "alice", "secret123"},
                          {"bkt2", "op", "pw"},
                          {"bkt3", "op", "pw3"},
                          {"bkt4", "op", "pw4"}};

// Each test makes its own profiles on the one service.
class ProfileLock : public e2e::Fixture {
 protected:
  e2e::Options options() const override {
    return {.users = std::vector<EmuUser>(std::begin(kUsers), std::end(kUsers)), .login = false};
  }
  void SetUp() override {
    e2e::Fixture::SetUp();
    // cd /x works in every bucket, whichever session a run finds current.
    for (const auto& u : kUsers) emu_->putObject(u.bucket, "x/f", "f");
  }

  static std::vector<std::string> login(const EmuUser& u) { return {"login", u.bucket, u.op, u.password}; }

  // Runs the commands at the same time, each in its own process.
  static std::vector<RunResult> atOnce(const e2e::Tesk& tesk, const std::vector<std::vector<std::string>>& runs) {
    std::vector<std::future<RunResult>> started;
    for (const auto& args : runs) started.push_back(std::async(std::launch::async, [&tesk, args] { return tesk(args); }));
    std::vector<RunResult> out;
    for (auto& f : started) out.push_back(f.get());
    return out;
  }

  // The stored buckets, "> " marking the current one.
  static std::vector<std::string> sessions(const e2e::Tesk& tesk) {
    auto r = tesk({"sessions"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      lines.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
};

constexpr int kRounds = 15;

TEST_F(ProfileLock, ACdAndALoginAtOnceKeepBoth) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    e2e::Tesk tesk(emu_->url());
    ASSERT_EQ(tesk(login(kUsers[0])).status, 0);
    auto rs = atOnce(tesk, {{"cd", "/x"}, login(kUsers[1])});
    EXPECT_EQ(rs[0].status, 0) << rs[0].err;
    EXPECT_EQ(rs[0].out, "/x\n");
    EXPECT_EQ(rs[1].status, 0) << rs[1].err;
    EXPECT_EQ(rs[1].out, "Welcome to bkt2, op!\n");
    ASSERT_EQ(sessions(tesk), (std::vector<std::string>{"  testbucket", "> bkt2"}));
    // The cd ran on whichever session was current when it started, and that
    // one kept /x: the other is still at "/".
    std::multiset<std::string> dirs;
    dirs.insert(tesk({"pwd"}).out);
    ASSERT_EQ(tesk({"switch", "testbucket"}).status, 0);
    dirs.insert(tesk({"pwd"}).out);
    EXPECT_EQ(dirs, (std::multiset<std::string>{"/\n", "/x\n"}));
  }
}

TEST_F(ProfileLock, FirstLoginsAtOnceAreAllKept) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    e2e::Tesk tesk(emu_->url());
    std::vector<std::vector<std::string>> runs;
    for (const auto& u : kUsers) runs.push_back(login(u));
    for (const auto& r : atOnce(tesk, runs)) EXPECT_EQ(r.status, 0) << r.err;
    auto got = sessions(tesk);
    // Any order, the last login current.
    ASSERT_EQ(got.size(), std::size(kUsers));
    std::set<std::string> buckets;
    int current = 0;
    for (const auto& line : got) {
      buckets.insert(line.substr(2));
      current += line.rfind("> ", 0) == 0;
    }
    EXPECT_EQ(buckets, (std::set<std::string>{"testbucket", "bkt2", "bkt3", "bkt4"}));
    EXPECT_EQ(current, 1);
  }
}

TEST_F(ProfileLock, ALogoutIsNotUndoneByACdAtOnce) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    e2e::Tesk tesk(emu_->url());
    for (const auto& u : kUsers) ASSERT_EQ(tesk(login(u)).status, 0);
    // bkt4 is current: the logout removes it whatever the cd finds current.
    auto rs = atOnce(tesk, {{"logout"}, {"cd", "/x"}});
    EXPECT_EQ(rs[0].status, 0) << rs[0].err;
    EXPECT_EQ(rs[0].out, "Goodbye op/bkt4 ~~\n");
    EXPECT_EQ(rs[1].status, 0) << rs[1].err;
    EXPECT_EQ(sessions(tesk), (std::vector<std::string>{"> testbucket", "  bkt2", "  bkt3"}));
  }
}

TEST_F(ProfileLock, TheLockFileIsPrivateAndNeverALink) {
  e2e::Tesk tesk(emu_->url());
  ASSERT_EQ(tesk(login(kUsers[0])).status, 0);
  const std::string lock = tesk.cfgPath() + ".lock";
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted there is neither followed nor written through.
  testsupport::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  testsupport::writeFile(victim, "keep");
  ::chmod(victim.c_str(), 0644);
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
  const std::string before = testsupport::readFile(tesk.cfgPath());
  auto r = tesk({"cd", "/x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("save config: open " + lock + ": ", 0), 0u) << r.err;
  EXPECT_EQ(testsupport::readFile(tesk.cfgPath()), before);
  EXPECT_EQ(testsupport::readFile(victim), "keep");
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// In a profile directory others can write to, a configuration file or lock
// file that another user made (or a link to the user's own file that
// another user planted) is not used: the sessions are not read from it, the
// lock is not taken on it.
TEST_F(ProfileLock, FilesOfAnotherUserAreNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  e2e::Tesk tesk(emu_->url());
  ASSERT_EQ(tesk(login(kUsers[0])).status, 0);
  const std::string cfg = tesk.cfgPath(), lock = cfg + ".lock";
  const std::string before = testsupport::readFile(cfg);
  struct Case {
    const char* name;
    std::string path;       // given to uid 65534
    bool asLink;            // a link to the user's own copy in its place
    std::string err;        // the start of standard error
  } cases[] = {
      {"configuration file", cfg, false, cfg + ": owned by uid 65534\n"},
      {"planted link", cfg, true, cfg + ": owned by uid 65534\n"},
      {"lock file", lock, false, "save config: lock " + lock + ": owned by uid 65534\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asLink) {
      const std::string own = tesk.dir() + "/own.cfg";
      ASSERT_EQ(::rename(c.path.c_str(), own.c_str()), 0);
      ASSERT_EQ(::symlink(own.c_str(), c.path.c_str()), 0);
      ASSERT_EQ(::lchown(c.path.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
    }
    auto r = tesk({"cd", "/x"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    if (c.asLink) {
      ASSERT_EQ(::unlink(c.path.c_str()), 0);
      ASSERT_EQ(::rename((tesk.dir() + "/own.cfg").c_str(), c.path.c_str()), 0);
    } else {
      ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(testsupport::readFile(cfg), before);
  }
  // The user's own link (a dotfiles repository) is still followed.
  const std::string own = tesk.dir() + "/own.cfg";
  ASSERT_EQ(::rename(cfg.c_str(), own.c_str()), 0);
  ASSERT_EQ(::symlink(own.c_str(), cfg.c_str()), 0);
  auto r = tesk({"cd", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The process that holds the database's lock, once one does.
pid_t waitForHolder(const std::string& dbDir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::open((dbDir + "/LOCK").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct flock q {};
      q.l_type = F_WRLCK;
      q.l_whence = SEEK_SET;
      const bool held = ::fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK;
      ::close(fd);
      if (held) return q.l_pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST_F(ProfileLock, ASecondRunOnTheDatabaseIsToldAtOnce) {
  e2e::Tesk tesk(emu_->url());
  ASSERT_EQ(tesk(login(kUsers[0])).status, 0);
  testsupport::TempDir tree;
  testsupport::writeFile(tree.file("a.txt"), "a");
  // The first sync holds the database while its upload hangs; it is
  // killed once the others have run.
  emu_->addFault("PUT:/testbucket/busy/*:delay=50000:0");
  auto first = std::async(std::launch::async, [&] { return tesk({"sync", tree.path(), "/busy"}); });
  const std::string db = tesk.dir() + "/.tesk.db";
  const pid_t holder = waitForHolder(db);
  ASSERT_GT(holder, 0) << "the first sync never opened the database";

  const std::string busy =
      "another tesk (process " + std::to_string(holder) + ") is using the database " + db +
      "; try again when it has finished\n";
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"sync", tree.path(), "/other"}, "sync: init database: "},
      {{"get-db", tree.path(), "/busy"}, "get-db: init database: "},
      {{"clean-db", tree.path(), "/busy"}, "clean-db: init database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.prefix + busy);
  }
  ::kill(holder, SIGKILL);
  EXPECT_EQ(first.get().status, 128 + SIGKILL);
  emu_->clearFaults();

  // Once it is gone the database opens again.
  auto r = tesk({"sync", tree.path(), "/busy"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

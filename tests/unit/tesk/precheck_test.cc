/*
 * Checks what happens before a command runs: the argument test, the loading of the stored
 * configuration, the start of the current session, and the turning of failures into exit statuses.
 * The tests give InitAndCheck, or the hook built around it, a fake command line and a temporary
 * profile directory. Configuration and session are globals in tesk, so they are reset around each
 * test and between cases that must not see each other's state. The emulator's request log, read
 * from the last mark(), tells whether the service was contacted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/test_support.h"
#include "tesk/front/command.h"
#include "tesk/front/xerrors.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace {

// A command line reduced to its arguments and its number of options. The option getters return
// false, 0 or an empty string whatever name they are asked for.
class FakeContext : public tesk::Context {
 public:
  FakeContext(std::vector<std::string> args, int flags) : args_(std::move(args)), flags_(flags) {}
  const std::vector<std::string>& Args() const override { return args_; }
  int NumFlags() const override { return flags_; }
  bool Bool(const std::string&) const override { return false; }
  int64_t Int(const std::string&) const override { return 0; }
  std::string String(const std::string&) const override { return ""; }
  std::string CommandName() const override { return "fake"; }
  void ShowHelp() const override { ++helpShown; }
  // Mutable because ShowHelp() is const. The tests read it to show that help was not printed.
  mutable int helpShown = 0;

 private:
  std::vector<std::string> args_;
  int flags_;
};

// Only fills in the credentials. The session has no updriver until it is started by Init() or by a
// pre-check that needs a login.
std::shared_ptr<tesk::Session> makeSession(const testsupport::EmuUser& u, const std::string& password) {
  auto s = std::make_shared<tesk::Session>();
  s->Bucket = u.bucket;
  s->Operator = u.op;
  s->Password = password;
  return s;
}

// One emulator for the suite; a fresh profile directory and a forgotten
// configuration state for every test.
class PreCheck : public ::testing::Test {
 protected:
  // Shared by the whole suite, so its request log carries over from test to test; hence the mark()
  // in SetUp.
  static void SetUpTestSuite() { emu_ = new testsupport::Emulator(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    profile_ = std::make_unique<testsupport::TempDir>();
    // The configuration file is looked up below this directory, so each test starts with no file
    // and leaves the user's own alone.
    setenv("USERPROFILE", profile_->path().c_str(), 1);
    setenv("TESK_ENDPOINT", emu_->url().c_str(), 1);
    tesk::resetConfigState();
    emu_->mark();
  }
  void TearDown() override {
    tesk::resetConfigState();
    unsetenv("TESK_ENDPOINT");
  }
  std::string cfgPath() const { return profile_->file(".tesk.cfg"); }

  // Stores the given sessions with current index idx, then forgets them.
  void store(std::vector<std::shared_ptr<tesk::Session>> sessions, int idx) {
    tesk::config = std::make_shared<tesk::Config>();
    tesk::config->Sessions = std::move(sessions);
    tesk::config->SessionId = idx;
    tesk::saveConfigToFile();
    // Without this the pre-check would find the configuration in memory and the test would not
    // exercise reading the file.
    tesk::resetConfigState();
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(testsupport::fileExists(cfgPath()));
  }

  static testsupport::Emulator* emu_;
  std::unique_ptr<testsupport::TempDir> profile_;
};
testsupport::Emulator* PreCheck::emu_ = nullptr;

TEST_F(PreCheck, ArgumentCheckWinsOverTheLoadError) {
  struct Case {
    bool needLogin;
    std::vector<std::string> args;
    int flags;
    // The command line is invalid only when it has neither arguments nor options. With needLogin
    // set there is also a load failure waiting, as no file exists, and the first row shows that
    // the argument error is the one reported.
    bool wantInvalid;
  } cases[] = {
      {true, {}, 0, true},
      {false, {}, 0, true},
      {true, {"x"}, 0, false},
      {true, {}, 1, false},  // an option alone is enough
  };
  for (const auto& c : cases) {
    tesk::resetConfigState();
    FakeContext ctx(c.args, c.flags);
    auto err = tesk::InitAndCheck(c.needLogin, true, ctx);
    EXPECT_EQ(err.is(tesk::xerrors::ErrInvalidCommand), c.wantInvalid) << err.text();
    if (!c.wantInvalid && c.needLogin) {
      // No file: the system's not-found failure comes through.
      EXPECT_TRUE(common::isNotExist(err)) << err.text();
    }
  }
}

TEST_F(PreCheck, HookTurnsResultsIntoExitStatuses) {
  {
    FakeContext ctx({}, 0);
    // The hook's result is empty when the command may go on; otherwise it carries the exit status
    // and the message.
    auto exit = tesk::CreateInitCheckFunc(true, true)(ctx);
    ASSERT_TRUE(exit);
    // Missing arguments are a usage error: a pointer to the help, not the help.
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->message, "Incorrect Usage: " + ctx.CommandName() + " needs an argument or an option\nRun 'tesk help " +
                                 ctx.CommandName() + "' for usage.");
    EXPECT_EQ(ctx.helpShown, 0);
  }
  {
    tesk::resetConfigState();
    FakeContext ctx({}, 0);
    auto exit = tesk::CreateInitCheckFunc(true, false)(ctx);
    ASSERT_TRUE(exit);
    // Usage errors end with 2, a failed load with -1 and a message naming the file.
    EXPECT_EQ(exit->status, -1);
    EXPECT_NE(exit->message.find(cfgPath()), std::string::npos) << exit->message;
    EXPECT_EQ(ctx.helpShown, 0);
  }
  {
    tesk::resetConfigState();
    FakeContext ctx({}, 0);
    // With no login needed, a missing file is no failure: the command goes on and the
    // configuration stays unset.
    EXPECT_FALSE(tesk::CreateInitCheckFunc(false, false)(ctx));
    EXPECT_FALSE(tesk::config);
  }
}

TEST_F(PreCheck, NeedLoginStartsTheStoredCurrentSession) {
  auto u = testsupport::Emulator::defaultUser();
  // Index 1 selects the second session, so a pre-check that took the first one would show up in
  // the bucket comparison.
  store({makeSession({"other", "bob", "x"}, "x"), makeSession(u, u.password)}, 1);
  emu_->mark();
  FakeContext ctx({}, 0);
  auto err = tesk::InitAndCheck(true, false, ctx);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(tesk::session);
  EXPECT_EQ(tesk::session->Bucket, u.bucket);
  EXPECT_TRUE(tesk::session->updriver);
  // The very object of the list, so a changed CWD is saved with it.
  EXPECT_EQ(tesk::session.get(), tesk::config->Sessions[1].get());
  // Starting the session costs exactly one request; the mark() just before the pre-check keeps
  // earlier ones out of the count.
  EXPECT_EQ(emu_->logSinceMark().size(), 1u);
}

TEST_F(PreCheck, NoCurrentSession) {
  auto u = testsupport::Emulator::defaultUser();
  // Index -1 means that no session is current, even though the list holds a usable one. The
  // pre-check then fails without contacting the service.
  store({makeSession(u, u.password)}, -1);
  FakeContext ctx({}, 0);
  auto err = tesk::InitAndCheck(true, false, ctx);
  EXPECT_TRUE(err.is(tesk::xerrors::ErrLoginFirst)) << err.text();
  EXPECT_EQ(err.text(), "log in to Nimbra first");
  EXPECT_TRUE(emu_->logSinceMark().empty());

  // Without needLogin the same file is fine.
  tesk::resetConfigState();
  EXPECT_FALSE(tesk::InitAndCheck(false, false, ctx));
  EXPECT_TRUE(tesk::config);
  EXPECT_FALSE(tesk::session);
}

TEST_F(PreCheck, WrongStoredPasswordFailsWithTheServiceError) {
  auto u = testsupport::Emulator::defaultUser();
  // The file loads without trouble here; the failure comes from the service when the session is
  // started with the stale password.
  store({makeSession(u, "stale")}, 0);
  FakeContext ctx({"x"}, 0);
  auto err = tesk::InitAndCheck(true, true, ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("status=401"), std::string::npos) << err.text();
}

TEST_F(PreCheck, SessionFromAuthOptionSkipsTheFile) {
  auto u = testsupport::Emulator::defaultUser();
  // A damaged file is deleted when read, so its survival shows it was not.
  testsupport::writeFile(cfgPath(), "!!! not a configuration !!!");
  tesk::session = makeSession(u, u.password);
  // Started before the mark(), so the requests of this Init() are not counted and the empty log
  // below speaks for the pre-check alone.
  ASSERT_FALSE(tesk::session->Init());
  emu_->mark();
  FakeContext ctx({}, 0);
  EXPECT_FALSE(tesk::InitAndCheck(true, false, ctx));
  EXPECT_TRUE(testsupport::fileExists(cfgPath()));
  EXPECT_FALSE(tesk::config);
  EXPECT_TRUE(emu_->logSinceMark().empty());  // already started, not again
}

TEST_F(PreCheck, StoredCurrentReplacesAuthSessionWhenNoLoginIsNeeded) {
  auto u = testsupport::Emulator::defaultUser();
  store({makeSession({"stored", "carol", "x"}, "x")}, 0);
  // Set after store(), which ends by resetting the state. The file's current session then takes
  // this one's place, but is not started because no login was asked for.
  tesk::session = makeSession(u, u.password);
  FakeContext ctx({}, 0);
  EXPECT_FALSE(tesk::InitAndCheck(false, false, ctx));
  ASSERT_TRUE(tesk::session);
  EXPECT_EQ(tesk::session->Bucket, "stored");
  EXPECT_FALSE(tesk::session->updriver);  // not started
  EXPECT_TRUE(emu_->logSinceMark().empty());
}

// With no configuration file and nothing given on the command line, each
// pre-check mode has its own outcome, so the registry's modes show.
TEST_F(PreCheck, EveryCommandCarriesItsMode) {
  // None is a command without a hook, and Runs a hook that lets the command go on. Help means an
  // argument or option is required, and LoadFails that only a login is. Since arguments are
  // checked first, Help does not tell whether the command needs a login as well.
  enum Outcome { None, Runs, Help, LoadFails };
  struct Case {
    tesk::Command (*make)();
    const char* name;
    Outcome want;
  } cases[] = {
      {tesk::NewLoginCommand, "login", Runs},        {tesk::NewLogoutCommand, "logout", Runs},
      {tesk::NewListSessionsCommand, "sessions", Runs}, {tesk::NewSwitchSessionCommand, "switch", Help},
      {tesk::NewInfoCommand, "info", LoadFails},     {tesk::NewCdCommand, "cd", LoadFails},
      {tesk::NewPwdCommand, "pwd", LoadFails},       {tesk::NewMkdirCommand, "mkdir", Help},
      {tesk::NewLsCommand, "ls", LoadFails},         {tesk::NewTreeCommand, "tree", LoadFails},
      {tesk::NewGetCommand, "get", Help},            {tesk::NewPutCommand, "put", Help},
      {tesk::NewUploadCommand, "upload", Help},      {tesk::NewRmCommand, "rm", Help},
      {tesk::NewSyncCommand, "sync", Help},          {tesk::NewAuthCommand, "auth", None},
      {tesk::NewPostCommand, "post", Help},          {tesk::NewPurgeCommand, "purge", Help},
      {tesk::NewGetDBCommand, "get-db", Help},       {tesk::NewCleanDBCommand, "clean-db", Help},
      {tesk::NewUpgradeCommand, "upgrade", None},    {tesk::NewMountCommand, "mount", Help},
  };
  for (const auto& c : cases) {
    // Each command must start from an unloaded state, or the outcome of one could depend on the
    // one before it.
    tesk::resetConfigState();
    auto cmd = c.make();
    EXPECT_EQ(cmd.name, c.name);
    EXPECT_TRUE(cmd.action) << c.name;
    if (c.want == None) {
      EXPECT_FALSE(cmd.before) << c.name;
      continue;
    }
    ASSERT_TRUE(cmd.before) << c.name;
    FakeContext ctx({}, 0);
    auto exit = cmd.before(ctx);
    switch (c.want) {
      case Runs:
        EXPECT_FALSE(exit) << c.name;
        break;
      case Help:  // a pointer to it: missing arguments are a usage error
        ASSERT_TRUE(exit) << c.name;
        EXPECT_EQ(exit->status, 2) << c.name;
        // The name in the message is the context's "fake", not the command's own, because the hook
        // asks the context for it.
        EXPECT_NE(exit->message.find("Run 'tesk help fake' for usage."), std::string::npos) << exit->message;
        EXPECT_EQ(ctx.helpShown, 0) << c.name;
        break;
      case LoadFails:
        ASSERT_TRUE(exit) << c.name;
        EXPECT_EQ(exit->status, -1) << c.name;
        EXPECT_NE(exit->message.find(".tesk.cfg"), std::string::npos) << c.name << ": " << exit->message;
        break;
      case None:
        break;
    }
  }
  // No session could be loaded, so none of these pre-checks had a reason to reach the service.
  EXPECT_TRUE(emu_->logSinceMark().empty());
}

}  // namespace

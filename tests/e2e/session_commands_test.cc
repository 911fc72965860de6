// login, logout, sessions, switch, info and auth, run as a user runs them.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/harness.h"

namespace {

using testsupport::EmuUser;

const EmuUser kAlice{"testbucket", "alice", "secret123"};

class SessionCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emu_ = new testsupport::Emulator({}, {kAlice, {"testbucket", "bob", "pw-bob"}, {"photos", "alice", "pw-photos"},
                                          {"music", "alice", "pw-music"},
                                          {"testbucket", "carol", "pw\xff\xfe"}});
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override { tesk_ = std::make_unique<e2e::Tesk>(emu_->url()); }

  void login(const EmuUser& u) {
    auto r = (*tesk_)({"login", u.bucket, u.op, u.password});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "Welcome to " + u.bucket + ", " + u.op + "!\n");
    ASSERT_EQ(r.err, "");
  }

  static testsupport::Emulator* emu_;
  std::unique_ptr<e2e::Tesk> tesk_;
};
testsupport::Emulator* SessionCommands::emu_ = nullptr;

TEST_F(SessionCommands, LoginWithThreeArgumentsAsksNothingAndStoresTheSession) {
  emu_->mark();
  login(kAlice);
  EXPECT_EQ(emu_->logSinceMark().size(), 1u);  // the login check only
  EXPECT_TRUE(testsupport::fileExists(tesk_->cfgPath()));
  auto r = (*tesk_)({"sessions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "> testbucket\n");
  r = (*tesk_)({"pwd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/\n");
}

TEST_F(SessionCommands, OtherArgumentCountsPromptThroughPipedInput) {
  for (std::vector<std::string> args : {std::vector<std::string>{"login"},
                                        {"login", "ignored", "args"},
                                        {"login", "a", "b", "c", "d"}}) {
    SCOPED_TRACE(args.size());
    emu_->mark();
    auto r = (*tesk_)(args, "testbucket\nalice  trailing words\n");
    // A pipe is no terminal: the password read fails and stays empty, so the
    // login check is made with the typed bucket and operator and refused.
    EXPECT_EQ(r.out, "ServiceName: Operator: Password: \n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("login failed: ", 0), 0u) << r.err;
    auto log = emu_->logSinceMark();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("target", "").rfind("/testbucket", 0), 0u) << log[0].dump();
    EXPECT_NE(log[0].dump().find("alice"), std::string::npos) << log[0].dump();
    EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
  }
}

TEST_F(SessionCommands, InteractiveLoginOnATerminalReadsThePasswordWithoutEcho) {
  auto r = e2e::runOnPty({e2e::teskPath(), "login"}, tesk_->env(), false,
                         {{"testbucket\n"}, {"alice\n"}, {"secret123\n", true}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ServiceName: Operator: Password: \nWelcome to testbucket, alice!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.tty.find("alice"), std::string::npos) << r.tty;  // words are echoed
  EXPECT_EQ(r.tty.find("secret123"), std::string::npos) << r.tty;
  auto s = (*tesk_)({"sessions"});
  EXPECT_EQ(s.out, "> testbucket\n");
}

TEST_F(SessionCommands, InterruptAtThePasswordPromptGivesTheEchoBack) {
  auto r = e2e::runOnPty({e2e::teskPath(), "login"}, tesk_->env(), false,
                         {{"testbucket\n"}, {"alice\n"}, {"\x03", true}});  // Ctrl-C
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, "ServiceName: Operator: Password: ");
  EXPECT_TRUE(r.echoAtEnd);
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
}

TEST_F(SessionCommands, CredentialsThatAreNotUTF8AreRefusedAndNothingIsSaved) {
  // The service would accept the password, but it could not be stored as
  // it is: its bytes would be replaced and the next command fail to sign.
  for (const char* command : {"login", "auth"}) {
    SCOPED_TRACE(command);
    auto r = (*tesk_)({command, "testbucket", "carol", "pw\xff\xfe"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(command) + ": the password is not valid UTF-8 text\n");
    EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
  }
  auto r = (*tesk_)({"login", "testbucket\xc3", "alice", "secret123"});
  EXPECT_EQ(r.err, "login: the bucket is not valid UTF-8 text\n");
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
}

TEST_F(SessionCommands, FailedLoginLeavesTheFileUnchanged) {
  login(kAlice);
  auto before = testsupport::readFile(tesk_->cfgPath());
  auto r = (*tesk_)({"login", "photos", "alice", "wrong"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("login failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("status=401"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::readFile(tesk_->cfgPath()), before);
}

TEST_F(SessionCommands, SameBucketAndOperatorKeepsOneEntryBackAtTheRoot) {
  login(kAlice);
  ASSERT_EQ((*tesk_)({"mkdir", "deep/er"}).status, 0);
  ASSERT_EQ((*tesk_)({"cd", "deep/er"}).out, "/deep/er\n");
  login({"photos", "alice", "pw-photos"});
  login(kAlice);
  auto r = (*tesk_)({"sessions"});
  EXPECT_EQ(r.out, "> testbucket\n  photos\n");
  EXPECT_EQ((*tesk_)({"pwd"}).out, "/\n");
  // Another operator on the same bucket is a new entry.
  login({"testbucket", "bob", "pw-bob"});
  EXPECT_EQ((*tesk_)({"sessions"}).out, "  testbucket\n  photos\n> testbucket\n");
}

TEST_F(SessionCommands, LogoutOfAMiddleEntryMakesTheFirstCurrent) {
  login(kAlice);
  login({"photos", "alice", "pw-photos"});
  login({"music", "alice", "pw-music"});
  ASSERT_EQ((*tesk_)({"switch", "photos"}).status, 0);
  EXPECT_EQ((*tesk_)({"sessions"}).out, "  testbucket\n> photos\n  music\n");
  emu_->mark();
  auto r = (*tesk_)({"logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Goodbye alice/photos ~~\n");
  EXPECT_TRUE(emu_->logSinceMark().empty());  // no request to the service
  EXPECT_EQ((*tesk_)({"sessions"}).out, "> testbucket\n  music\n");
  EXPECT_EQ((*tesk_)({"logout"}).out, "Goodbye alice/testbucket ~~\n");
  EXPECT_EQ((*tesk_)({"logout"}).out, "Goodbye alice/music ~~\n");
  // The list is empty now: nothing is current and nothing is left to do.
  EXPECT_EQ((*tesk_)({"sessions"}).out, "");
  r = (*tesk_)({"logout"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "nothing to do\n");
}

TEST_F(SessionCommands, LogoutWithNothingStored) {
  auto r = (*tesk_)({"logout"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "nothing to do\n");
}

TEST_F(SessionCommands, SessionsColoursTheCurrentEntryOnlyOnATerminal) {
  login(kAlice);
  login({"photos", "alice", "pw-photos"});
  auto r = e2e::runOnPty({e2e::teskPath(), "sessions"}, tesk_->env(), true, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.tty, "  testbucket\r\n> \x1b[33mphotos\x1b[0m\r\n");
  EXPECT_EQ((*tesk_)({"sessions"}).out, "  testbucket\n> photos\n");
}

TEST_F(SessionCommands, SwitchPicksTheEarlierEntryOfABucketStoredTwice) {
  login(kAlice);
  login({"testbucket", "bob", "pw-bob"});
  login({"photos", "alice", "pw-photos"});
  emu_->mark();
  auto r = (*tesk_)({"switch", "testbucket"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Welcome to testbucket, alice!\n");
  EXPECT_TRUE(emu_->logSinceMark().empty());  // not started
  EXPECT_EQ((*tesk_)({"sessions"}).out, "> testbucket\n  testbucket\n  photos\n");

  auto before = testsupport::readFile(tesk_->cfgPath());
  r = (*tesk_)({"switch", "nope"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "switch nope: No such session\n");
  EXPECT_EQ(testsupport::readFile(tesk_->cfgPath()), before);
}

TEST_F(SessionCommands, InfoPrintsFourAlignedLines) {
  testsupport::Emulator emu({}, {{"sized", "dora", "pw"}});
  emu.putObject("sized", "a.bin", std::string(1024, 'a'));
  emu.putObject("sized", "dir/b.bin", std::string(512, 'b'));
  emu.recount();  // files put in by hand
  e2e::Tesk tesk(emu.url());
  ASSERT_EQ(tesk({"login", "sized", "dora", "pw"}).status, 0);
  ASSERT_EQ(tesk({"cd", "dir"}).status, 0);
  auto r = tesk({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ServiceName:   sized\n"
            "Operator:      dora\n"
            "CurrentDir:    /dir\n"
            "Usage:         1.5KB\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SessionCommands, AuthStringIsAcceptedByTheAuthOption) {
  auto r = (*tesk_)({"auth", kAlice.bucket, kAlice.op, kAlice.password});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  std::string auth = r.out.substr(0, r.out.size() - 1);
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));

  auto info = (*tesk_)({"--auth", auth, "info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.rfind("ServiceName:   testbucket\nOperator:      alice\nCurrentDir:    /\n", 0), 0u)
      << info.out;
  // A session from the option is never stored, not even by "cd".
  ASSERT_EQ((*tesk_)({"--auth", auth, "mkdir", "kept-out"}).status, 0);
  auto cd = (*tesk_)({"--auth", auth, "cd", "kept-out"});
  EXPECT_EQ(cd.status, 0) << cd.err;
  EXPECT_EQ(cd.out, "/kept-out\n");
  EXPECT_EQ((*tesk_)({"--auth", auth, "pwd"}).out, "/\n");
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
}

TEST_F(SessionCommands, AuthFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;
  } cases[] = {
      {{"auth"}, "auth: invalid parameters\n"},
      {{"auth", "testbucket", "alice"}, "auth: invalid parameters\n"},
      {{"auth", "testbucket", "alice", "secret123", "x"}, "auth: invalid parameters\n"},
      {{"auth", "testbucket", "alice", "wrong"}, "auth: "},
  };
  for (const auto& c : cases) {
    auto r = (*tesk_)(c.args);
    EXPECT_EQ(r.status, 255) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
  }
  auto r = (*tesk_)({"auth", "testbucket", "alice", "wrong"});
  EXPECT_NE(r.err.find("status=401"), std::string::npos) << r.err;
}

TEST_F(SessionCommands, InvalidAuthOption) {
  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (std::string bad : {"not-an-auth-string", "%%%"}) {
    // With no sub-command there is no name to show but "auth".
    auto r = (*tesk_)({"--auth", bad});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "auth: invalid auth string\n");
    r = (*tesk_)({"--auth", bad, "pwd"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(endsWith(r.err, ": invalid auth string\n")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  }
  // A well-formed string whose login the service refuses.
  testsupport::Emulator other({}, {{"testbucket", "alice", "changed"}});
  e2e::Tesk elsewhere(other.url());
  auto good = (*tesk_)({"auth", kAlice.bucket, kAlice.op, kAlice.password});
  ASSERT_EQ(good.status, 0);
  auto r = elsewhere({"--auth", good.out.substr(0, good.out.size() - 1)});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "auth: invalid auth string\n");
  EXPECT_EQ(other.log().size(), 1u);  // the login check was made
}

}  // namespace

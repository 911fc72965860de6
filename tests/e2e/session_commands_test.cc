// login, logout, sessions, switch, info and auth, run as a user runs them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "e2e/fixture.h"

namespace {

using testsupport::EmuUser;

// The emulator's user list, the logins and the auth strings share this constant, so they agree.
// Many expected outputs spell out testbucket and alice, so a change here must be made there too.
const EmuUser kAlice{"testbucket", "alice", "secret123"};

// A test logs in as whom it needs to.
class SessionCommands : public e2e::Fixture {
 protected:
  // The users overlap on purpose: alice has a different password on each of three buckets, and
  // testbucket has three operators, so tests can store entries that share a bucket or an operator
  // name. Carol's password holds bytes that are not UTF-8.
  e2e::Options options() const override {
    return {.users = {kAlice, {"testbucket", "bob", "pw-bob"}, {"photos", "alice", "pw-photos"},
                      {"music", "alice", "pw-music"}, {"testbucket", "carol", "pw\xff\xfe"}},
            .login = false};
  }

  // Standard output and standard error are compared whole, so each test that logs in this way also
  // pins the greeting. A failed ASSERT returns from this helper, not from the test that called it.
  void login(const EmuUser& u) {
    auto r = (*tesk_)({"login", u.bucket, u.op, u.password});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "Welcome to " + u.bucket + ", " + u.op + "!\n");
    ASSERT_EQ(r.err, "");
  }
};

TEST_F(SessionCommands, LoginWithThreeArgumentsAsksNothingAndStoresTheSession) {
  // The mark must come before the login, because the count below covers what the emulator logged
  // after it.
  emu_->mark();
  login(kAlice);
  EXPECT_EQ(emu_->logSinceMark().size(), 1u);  // the login check only
  EXPECT_TRUE(testsupport::fileExists(tesk_->cfgPath()));
  // These are runs of their own: they can show the session and its directory because login stored
  // them.
  auto r = (*tesk_)({"sessions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "> testbucket\n");
  r = (*tesk_)({"pwd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/\n");
}

// On a pipe the password is the next line of standard input, so scripts
// keep it out of the argument list.
TEST_F(SessionCommands, OtherArgumentCountsPromptThroughPipedInput) {
  // Zero, two and four words after the command: anything but three makes login ask. The extra
  // words must have no effect, so the welcome below names the bucket and operator from the input,
  // not "a" or "ignored".
  for (std::vector<std::string> args : {std::vector<std::string>{"login"},
                                        {"login", "ignored", "args"},
                                        {"login", "a", "b", "c", "d"}}) {
    // The empty line end stands for a password closed by the end of input instead of a newline.
    // With "\r\n" the carriage return must not become part of the password, or the login check
    // would fail.
    for (std::string end : {"\n", "\r\n", ""}) {
      SCOPED_TRACE(std::to_string(args.size()) + " line end " + std::to_string(end.size()));
      // A new profile for each round, so the session listed at the end was stored by this round's
      // login and not by an earlier one.
      e2e::Tesk tesk(emu_->url());
      // The operator is the first word of its line. The rest is dropped and does not spill over
      // into the password prompt.
      auto r = tesk(args, "testbucket\nalice  trailing words\nsecret123" + end);
      EXPECT_EQ(r.status, 0) << r.err;
      // The prompts share one line because piped input is not echoed; the newline after the last
      // one is the program's own.
      EXPECT_EQ(r.out, "ServiceName: Operator: Password: \nWelcome to testbucket, alice!\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(tesk({"sessions"}).out, "> testbucket\n");
    }
  }
}

// A password read that fails or gives nothing ends the run before any
// request: no empty password is sent.
TEST_F(SessionCommands, NoPasswordOnStandardInputIsAnErrorBeforeAnyRequest) {
  // The message is kept without the command's name, which is added below. Input that ends before
  // the password line is EOF, while a line with nothing on it is an empty password. In the last
  // case the lone "\r\n" already counts as that empty line, so secret123 on the next line must not
  // be picked up.
  struct Case {
    std::string input, err;
  } cases[] = {
      {"testbucket\nalice\n", "read password: EOF\n"},
      {"testbucket\nalice\n\n", "the password is empty\n"},
      {"testbucket\nalice\n\r\nsecret123\n", "the password is empty\n"},
  };
  for (const char* command : {"login", "auth"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.err);
      emu_->mark();
      auto r = (*tesk_)({command}, c.input);
      EXPECT_EQ(r.status, 255);
      // login prompts on standard output, so its standard error is the message alone. auth prompts
      // on standard error, so there the prompts come before the message.
      EXPECT_EQ(r.err, std::string(command) == "login" ? "login: " + c.err
                                                       : "ServiceName: Operator: Password: \nauth: " + c.err);
      EXPECT_TRUE(emu_->logSinceMark().empty());
      EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
    }
  }
}

// auth asks like login when given no arguments; its prompts go to standard
// error, so that standard output is the auth string alone. The string then
// reaches other runs through TESK_AUTH or standard input ("--auth -").
TEST_F(SessionCommands, AuthStringsKeptOutOfTheArgumentList) {
  auto made = (*tesk_)({"auth"}, "testbucket\nalice\nsecret123\n");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "ServiceName: Operator: Password: \n");
  // The prompted form and the argument form must give the same string, byte for byte.
  EXPECT_EQ(made.out, (*tesk_)({"auth", kAlice.bucket, kAlice.op, kAlice.password}).out);
  // Cuts the final newline, so that each case below chooses its own line end.
  const std::string auth = made.out.substr(0, made.out.size() - 1);
  // The Usage line that follows these three is left out, so the output is compared by its
  // beginning.
  const std::string info = "ServiceName:   testbucket\nOperator:      alice\nCurrentDir:    /\n";
  // Runs the program with the profile's environment, in which the entries of extra replace those
  // of the same name. The program's path is put in front of the arguments here, so callers pass
  // only what follows it.
  auto withEnv = [&](std::map<std::string, std::optional<std::string>> extra, std::vector<std::string> args,
                     const std::string& input = "") {
    testsupport::RunOptions o;
    o.env = tesk_->env();
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.input = input;
    o.cwd = tesk_->dir();
    o.timeout_seconds = 50;
    args.insert(args.begin(), e2e::teskPath());
    return testsupport::run(args, o);
  };
  // Where TESK_AUTH holds a string that cannot be read, success proves that the option was used
  // and the variable was not. The inputs end in "\n", "\r\n" or nothing, and all three must give
  // the same string.
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::string input;
  } good[] = {
      {"TESK_AUTH", {{"TESK_AUTH", auth}}, {"info"}, ""},
      {"--auth - reads standard input", {}, {"--auth", "-", "info"}, auth + "\n"},
      {"--auth - with CRLF", {}, {"--auth", "-", "info"}, auth + "\r\n"},
      {"--auth - and TESK_AUTH", {{"TESK_AUTH", "not-an-auth-string"}}, {"--auth", "-", "info"}, auth},
      {"--auth wins over TESK_AUTH", {{"TESK_AUTH", "not-an-auth-string"}}, {"--auth", auth, "info"}, ""},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.name);
    auto r = withEnv(c.env, c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 looks for a match at the very start only, so this means "begins with".
    EXPECT_EQ(r.out.rfind(info, 0), 0u) << r.out;
  }
  // An empty TESK_AUTH is no setting: the stored session (none) is used.
  auto r = withEnv({{"TESK_AUTH", ""}}, {"info"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.find("ServiceName:"), std::string::npos) << r.out;
  r = withEnv({{"TESK_AUTH", "not-an-auth-string"}}, {"info"});
  EXPECT_EQ(r.status, 255);
  // The second line tells the user where the bad string came from, since it is not on the command
  // line.
  EXPECT_EQ(r.err, "info: invalid auth string\nthe auth string came from TESK_AUTH\n");
  // A bare newline counts as no string at all, the same as input that is already at its end.
  for (std::string input : {"", "\n"}) {
    emu_->mark();
    r = withEnv({}, {"--auth", "-", "info"}, input);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "info: no auth string on standard input\n");
    EXPECT_TRUE(emu_->logSinceMark().empty());
  }
}

// No core dump can hold a secret: the program sets its own limit to 0 at
// start, whatever it inherited.
TEST_F(SessionCommands, NoCoreDumps) {
  // The process is started by hand because its limits must be read while it is still running. The
  // first pipe feeds its standard input, the second carries its standard output.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string exe = e2e::teskPath();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Resource limits survive execve. With the soft limit raised to the hard one, a 0 seen later
    // was set by the program itself wherever the hard limit was above 0.
    rlimit lim{};
    ::getrlimit(RLIMIT_CORE, &lim);
    lim.rlim_cur = lim.rlim_max;  // as permissive as allowed
    ::setrlimit(RLIMIT_CORE, &lim);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    // This is the whole environment of the child, so the run uses the test's own profile directory
    // and inherits nothing else.
    const std::string profile = "USERPROFILE=" + tesk_->dir();
    char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("login"), nullptr};
    char* const envp[] = {const_cast<char*>(profile.c_str()), nullptr};
    ::execve(exe.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The first prompt shows the program is running and waiting for input.
  std::string shown;
  char buf[64];
  // The prompt may arrive in pieces, so the text is gathered until it is complete. If the child
  // exits first, read returns 0, since the parent has closed its copy of the write end, and the
  // loop ends instead of hanging.
  while (shown.find("ServiceName: ") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, size_t(n));
  }
  // Read while the child is blocked on its input; the entry under /proc is gone once the child has
  // been reaped.
  const std::string limits = testsupport::readFile("/proc/" + std::to_string(pid) + "/limits");
  ::close(in[1]);  // the end of input ends the login
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The first check after the fork waits until the child is reaped, so a failed ASSERT cannot
  // leave it behind.
  ASSERT_NE(shown.find("ServiceName: "), std::string::npos) << shown;
  std::istringstream lines(limits);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    found = true;
    // The label itself contains spaces, so it is cut off before the row is split into words. From
    // "Max core file size 0 0 bytes" the rest gives soft "0" and hard "0". The hard limit matters
    // too: above 0, it would let the soft one be raised again.
    std::istringstream words(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    words >> soft >> hard;
    EXPECT_EQ(soft, "0") << line;
    EXPECT_EQ(hard, "0") << line;
  }
  // Without this, a table that lacks the row would pass with nothing checked.
  EXPECT_TRUE(found) << limits;
}

// The sync database shows what a user syncs: it is its owner's alone.
TEST_F(SessionCommands, TheSyncDatabaseIsPrivate) {
  login(kAlice);
  testsupport::TempDir local;
  testsupport::writeFile(local.file("a.txt"), "a");
  auto r = (*tesk_)({"sync", local.path(), "/private-sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((tesk_->dir() + "/.tesk.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits: a directory with mode 040700 gives 0700, which leaves group
  // and others no access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SessionCommands, InteractiveLoginOnATerminalReadsThePasswordWithoutEcho) {
  auto r = e2e::runOnPty({e2e::teskPath(), "login"}, tesk_->env(), false,
                         {{"testbucket\n"}, {"alice\n"}, {"secret123\n", true}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ServiceName: Operator: Password: \nWelcome to testbucket, alice!\n");
  EXPECT_EQ(r.err, "");
  // Finding the operator shows that the terminal's text was captured, so the missing password
  // below means that echo was off.
  EXPECT_NE(r.tty.find("alice"), std::string::npos) << r.tty;  // words are echoed
  EXPECT_EQ(r.tty.find("secret123"), std::string::npos) << r.tty;
  auto s = (*tesk_)({"sessions"});
  EXPECT_EQ(s.out, "> testbucket\n");
}

TEST_F(SessionCommands, InterruptAtThePasswordPromptGivesTheEchoBack) {
  auto r = e2e::runOnPty({e2e::teskPath(), "login"}, tesk_->env(), false,
                         {{"testbucket\n"}, {"alice\n"}, {"\x03", true}});  // Ctrl-C
  // 128 + 2 = 130, the way a shell reports a process ended by SIGINT.
  EXPECT_EQ(r.status, 128 + SIGINT);
  // No newline follows the last prompt and no welcome is printed: the run stopped while waiting
  // for the password.
  EXPECT_EQ(r.out, "ServiceName: Operator: Password: ");
  EXPECT_TRUE(r.echoAtEnd);
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
}

TEST_F(SessionCommands, CredentialsThatAreNotUTF8AreRefusedAndNothingIsSaved) {
  // The service would accept the password, but it could not be stored as
  // it is: its bytes would be replaced and the next command fail to sign.
  for (const char* command : {"login", "auth"}) {
    SCOPED_TRACE(command);
    // Carol is registered with exactly these bytes, so the refusal is about the encoding and not
    // about a wrong password.
    auto r = (*tesk_)({command, "testbucket", "carol", "pw\xff\xfe"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(command) + ": the password is not valid UTF-8 text\n");
    EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
  }
  // The byte 0xC3 opens a two-byte sequence that never gets its second byte, so the bucket name is
  // invalid while the password is fine.
  auto r = (*tesk_)({"login", "testbucket\xc3", "alice", "secret123"});
  EXPECT_EQ(r.err, "login: the bucket is not valid UTF-8 text\n");
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
}

TEST_F(SessionCommands, FailedLoginLeavesTheFileUnchanged) {
  login(kAlice);
  // The whole file is compared, so a changed current entry or directory would show as well as an
  // added session.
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
  // The session is moved away from the root first; otherwise the "/" expected after the second
  // login would prove nothing.
  ASSERT_EQ((*tesk_)({"mkdir", "deep/er"}).status, 0);
  ASSERT_EQ((*tesk_)({"cd", "deep/er"}).out, "/deep/er\n");
  login({"photos", "alice", "pw-photos"});
  login(kAlice);
  auto r = (*tesk_)({"sessions"});
  // The repeated login keeps the entry's first place in the list and makes it current again,
  // instead of adding a third line after photos.
  EXPECT_EQ(r.out, "> testbucket\n  photos\n");
  EXPECT_EQ((*tesk_)({"pwd"}).out, "/\n");
  // Another operator on the same bucket is a new entry.
  login({"testbucket", "bob", "pw-bob"});
  // The list shows bucket names without operators, so alice's entry and bob's look alike; the mark
  // on the last line is bob's.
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
  // The mark goes to the first entry, not to music, which followed the removed one.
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
  // The terminal turns "\n" into "\r\n". The yellow escape and its reset enclose the name alone,
  // so the "> " mark stays plain.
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
  // switch goes by bucket name, and both alice's and bob's entries match. The operator in the
  // greeting shows which one was taken, which the list cannot.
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
  // An emulator of its own, holding just the two objects below, makes the usage figure exact.
  testsupport::Emulator emu({}, {{"sized", "dora", "pw"}});
  emu.putObject("sized", "a.bin", std::string(1024, 'a'));
  emu.putObject("sized", "dir/b.bin", std::string(512, 'b'));
  emu.recount();  // files put in by hand
  e2e::Tesk tesk(emu.url());
  ASSERT_EQ(tesk({"login", "sized", "dora", "pw"}).status, 0);
  ASSERT_EQ(tesk({"cd", "dir"}).status, 0);
  auto r = tesk({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 1024 + 512 = 1536 bytes, and 1536 / 1024 = 1.5KB. The usage is that of the whole bucket,
  // though the current directory is /dir, which holds only 512 of those bytes.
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
  // The first newline must also be the last character, which rules out a second line as well as a
  // missing line end.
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
  // The cd above found the directory and printed it, yet the next run with the same string starts
  // at the root again.
  EXPECT_EQ((*tesk_)({"--auth", auth, "pwd"}).out, "/\n");
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
}

TEST_F(SessionCommands, AuthFailures) {
  // Unlike login, auth refuses two or four words instead of asking. For the wrong password only
  // the start of the message is fixed here; its 401 status is looked for after the loop.
  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;
  } cases[] = {
      // No arguments: it asks, and nothing comes.
      {{"auth"}, "ServiceName: Operator: Password: \nauth: read password: EOF\n"},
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
  // The length is compared first because the subtraction is unsigned: with a shorter s it would
  // wrap around and compare would throw.
  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (std::string bad : {"not-an-auth-string", "%%%"}) {
    // With no sub-command there is no name to show but "auth".
    auto r = (*tesk_)({"--auth", bad});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // The message is one line, without the line about the source that a bad TESK_AUTH adds.
    EXPECT_EQ(r.err, "auth: invalid auth string\n");
    r = (*tesk_)({"--auth", bad, "pwd"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(endsWith(r.err, ": invalid auth string\n")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  }
  // A well-formed string whose login the service refuses.
  testsupport::Emulator other({}, {{"testbucket", "alice", "changed"}});
  // This service knows the same bucket and operator under another password. A string made against
  // the fixture's emulator is therefore well formed here, but its credentials are refused.
  e2e::Tesk elsewhere(other.url());
  auto good = (*tesk_)({"auth", kAlice.bucket, kAlice.op, kAlice.password});
  ASSERT_EQ(good.status, 0);
  auto r = elsewhere({"--auth", good.out.substr(0, good.out.size() - 1)});
  EXPECT_EQ(r.status, 255);
  // The string is sound; the service refused its credentials.
  EXPECT_EQ(r.err, "auth: invalid auth string\ncheck the operator name and password\n");
  EXPECT_EQ(other.log().size(), 1u);  // the login check was made
}

}  // namespace

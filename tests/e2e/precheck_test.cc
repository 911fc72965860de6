// What happens before a sub-command's action: the argument check, the load of
// the configuration and the login check, as the exit status and output show.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/fixture.h"

namespace {

using e2e::kUser;

// The profile starts with no configuration; a test logs in when it needs to.
class PreCheckE2E : public e2e::Fixture {
 protected:
  e2e::Options options() const override { return {.login = false}; }
  // Request ids differ from one request to the next.
  static std::string withoutRequestId(const std::string& err) { return err.substr(0, err.find("request-id=")); }
  // The failure, then what to do about it.
  static constexpr const char* kLogIn = "run \"tesk login\" first, or set TESK_AUTH\n";
  std::string notFound() const { return "open " + tesk_->cfgPath() + ": No such file or directory\n" + kLogIn; }
};

TEST_F(PreCheckE2E, MkdirWithoutArgumentsIsAUsageErrorEvenWithoutConfiguration) {
  auto r = (*tesk_)({"mkdir"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Incorrect Usage: mkdir needs an argument or an option\nRun 'tesk help mkdir' for usage.\n");
}

TEST_F(PreCheckE2E, AnOptionAlonePassesTheArgumentCheck) {
  // Past the argument check the missing file is what stops "purge".
  auto r = (*tesk_)({"purge", "--list", "f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, notFound());
}

TEST_F(PreCheckE2E, InfoNeedsAFileWithACurrentSession) {
  auto r = (*tesk_)({"info"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, notFound());

  // Logging out of the only entry leaves a file with no current session.
  login();
  ASSERT_EQ((*tesk_)({"logout"}).status, 0);
  ASSERT_TRUE(testsupport::fileExists(tesk_->cfgPath()));
  r = (*tesk_)({"info"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("log in to Nimbra first\n") + kLogIn);
}

TEST_F(PreCheckE2E, SessionsAndLoginNeedNoFile) {
  emu_->mark();
  auto r = (*tesk_)({"sessions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(emu_->logSinceMark().empty());  // no session started
  login();
}

TEST_F(PreCheckE2E, LsWithAuthOptionNeitherReadsNorNeedsTheFile) {
  emu_->putObject(kUser.bucket, "listed.txt", "hello");
  auto auth = (*tesk_)({"auth", kUser.bucket, kUser.op, kUser.password});
  ASSERT_EQ(auth.status, 0) << auth.err;
  std::string a = auth.out.substr(0, auth.out.size() - 1);

  // A damaged file is deleted when read: it survives, so it was not read.
  testsupport::writeFile(tesk_->cfgPath(), "damaged!");
  auto p = (*tesk_)({"--auth", a, "pwd"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "/\n");
  EXPECT_EQ(testsupport::readFile(tesk_->cfgPath()), "damaged!");
  ::unlink(tesk_->cfgPath().c_str());

  // "ls" needs a login: its session comes from the string and is started by
  // the auth step (one usage request); the file is neither needed nor read.
  for (bool withFile : {false, true}) {
    if (withFile) testsupport::writeFile(tesk_->cfgPath(), "damaged!");
    emu_->mark();
    auto r = (*tesk_)({"--auth", a, "ls"});
    EXPECT_EQ(r.err.find(".tesk.cfg"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("log in to Nimbra first"), std::string::npos) << r.err;
    auto reqs = e2e::requests(emu_->logSinceMark());
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front(), "GET /testbucket/?usage");
    if (withFile) {
      EXPECT_EQ(testsupport::readFile(tesk_->cfgPath()), "damaged!");
    } else {
      EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
    }
  }
}

TEST_F(PreCheckE2E, UpgradeNeverReadsTheFile) {
  // A damaged file is deleted by any read of it.
  testsupport::writeFile(tesk_->cfgPath(), "damaged!");
  emu_->mark();
  testsupport::RunOptions o;
  o.env = tesk_->env();
  // Keep the run on this machine: nothing listens on port 1.
  o.env["TESK_VERSION_URL"] = "http://127.0.0.1:1/VERSION";
  o.env["TESK_DOWNLOAD_URL"] = "http://127.0.0.1:1";
  testsupport::run({e2e::teskPath(), "upgrade"}, o);
  EXPECT_EQ(testsupport::readFile(tesk_->cfgPath()), "damaged!");
  EXPECT_TRUE(emu_->logSinceMark().empty());  // no session was started
}

TEST_F(PreCheckE2E, AuthNeverReadsTheFile) {
  testsupport::writeFile(tesk_->cfgPath(), "damaged!");
  auto r = (*tesk_)({"auth", kUser.bucket, kUser.op, kUser.password});
  EXPECT_EQ(r.status, 0) << r.err;
  r = (*tesk_)({"auth", kUser.bucket, kUser.op});
  EXPECT_EQ(r.err, "auth: invalid parameters\n");
  r = (*tesk_)({"auth"}, kUser.bucket + "\n" + kUser.op + "\n" + kUser.password + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(tesk_->cfgPath()), "damaged!");
}

TEST_F(PreCheckE2E, DamagedFileIsReportedAndRemoved) {
  testsupport::writeFile(tesk_->cfgPath(), "damaged!");
  auto r = (*tesk_)({"pwd"});
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(testsupport::fileExists(tesk_->cfgPath()));
}

TEST_F(PreCheckE2E, StaleStoredPasswordFailsEveryLoginCommandBeforeItsAction) {
  login();
  // The same bucket and operator on a service where the password has changed.
  testsupport::Emulator changed({}, {{kUser.bucket, kUser.op, "new-password"}});
  changed.putObject(kUser.bucket, "f.txt", "x");
  tesk_->setEndpoint(changed.url());
  auto first = (*tesk_)({"info"});
  ASSERT_EQ(first.status, 255);
  EXPECT_EQ(withoutRequestId(first.err), "usage error: status=401, code=40100001, message=sign error, ");
  // One line of the refusal, one of what to check.
  EXPECT_EQ(first.err.substr(first.err.find('\n')), "\ncheck the operator name and password\n");
  std::vector<std::vector<std::string>> commands = {
      {"info"}, {"cd", "/"}, {"pwd"}, {"mkdir", "x"}, {"ls"}, {"tree"}, {"rm", "f.txt"},
      {"get", "f.txt", tesk_->dir() + "/got"}, {"put", tesk_->cfgPath(), "/up"}, {"sync", tesk_->dir(), "/s"},
      {"post", "--app", "x"}, {"purge", "--list", "f"}, {"get-db", "a", "/b"}, {"clean-db", "a", "/b"},
  };
  for (const auto& c : commands) {
    changed.mark();
    auto r = (*tesk_)(c);
    EXPECT_EQ(r.status, 255) << c[0];
    EXPECT_EQ(r.out, "") << c[0];
    EXPECT_EQ(withoutRequestId(r.err), withoutRequestId(first.err)) << c[0];
    EXPECT_EQ(r.err.substr(r.err.find('\n')), "\ncheck the operator name and password\n") << c[0];
    // Only the login check reached the service; the action never ran.
    EXPECT_EQ(changed.logSinceMark().size(), 1u) << c[0];
  }
  EXPECT_FALSE(testsupport::fileExists(tesk_->dir() + "/got"));
}

}  // namespace

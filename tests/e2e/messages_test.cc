// Messages that leave a user guessing get a second line that says what to
// do; a service address that cannot be meant is refused before anything.
#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace {

class Messages : public e2e::Fixture {
 protected:
  e2e::Options options() const override {
    e2e::Options o;
    o.login = false;
    return o;
  }
  testsupport::RunResult withEnv(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> more) {
    auto env = tesk_->env();
    for (auto& [k, v] : more) env[k] = v;
    args.insert(args.begin(), e2e::teskPath());
    return testsupport::run(args, {.env = env});
  }
};

TEST_F(Messages, ASessionThatCannotStartSaysWhatToDo) {
  const std::string login = "\nrun \"tesk login\" first, or set TESK_AUTH\n";
  // Never logged in: no profile file.
  auto r = tesk({"ls", "/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(".tesk.cfg: No such file or directory" + login), std::string::npos) << r.err;

  // A wrong password, then a wrong service name: the login check's refusal
  // keeps its text and names what to check.
  const auto& u = user();
  struct Case {
    std::string bucket, op, password, hint;
  } refused[] = {
      {u.bucket, u.op, u.password + "x", "\ncheck the operator name and password\n"},
      {u.bucket + "-none", u.op, u.password, "\ncheck the service name\n"},
  };
  for (const auto& c : refused) {
    r = tesk({"login", c.bucket, c.op, c.password});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("login failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("status=401"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.size() > c.hint.size() && r.err.substr(r.err.size() - c.hint.size()) == c.hint) << r.err;
  }

  // Logged out: the shared text and the same way out.
  ASSERT_EQ(tesk({"login", u.bucket, u.op, u.password}).status, 0);
  ASSERT_EQ(tesk({"logout"}).status, 0);
  r = tesk({"ls", "/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "log in to Nimbra first" + login);

  // A broken auth string from the environment says where it came from.
  r = withEnv({"ls", "/"}, {{"TESK_AUTH", "garbage"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ls: invalid auth string\nthe auth string came from TESK_AUTH\n");
  r = tesk({"--auth", "garbage", "ls", "/"});
  EXPECT_EQ(r.err, "ls: invalid auth string\n");
}

TEST_F(Messages, AnEndpointThatCannotBeMeantIsRefusedAtStart) {
  struct Case {
    std::string endpoint, why;
  } cases[] = {
      {"ftp://x", "the scheme must be http:// or https://"},
      {"file:///etc/passwd", "the scheme must be http:// or https://"},
      {"https://", "no host in it"},
      {"http://:8080/", "no host in it"},
  };
  for (const auto& c : cases) {
    auto r = withEnv({"ls", "/"}, {{"TESK_ENDPOINT", c.endpoint}});
    EXPECT_EQ(r.status, 2) << c.endpoint;
    EXPECT_EQ(r.err.rfind("TESK_ENDPOINT \"" + c.endpoint + "\": " + c.why, 0), 0u) << r.err;
    EXPECT_EQ(emu_->logSinceMark().size(), 0u) << "a request went out for " << c.endpoint;
  }
  // Help and the version need no service.
  EXPECT_EQ(withEnv({"--version"}, {{"TESK_ENDPOINT", "ftp://x"}}).status, 0);
}

}  // namespace

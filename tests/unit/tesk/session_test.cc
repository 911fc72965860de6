/*
 * Checks size formatting, the client configuration built from environment variables, the login of
 * a session and the session listing. The login tests share one emulator, which each test reaches
 * because its setup points TESK_ENDPOINT there before a session is initialised. The current
 * session and the configuration are globals of the process, so tests that use them reset that
 * state before and after.
 */
#include "tesk/state/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/test_support.h"
#include "tesk/front/command.h"
#include "tesk/state/config.h"

namespace {

using tesk::humanizeSize;

TEST(HumanizeSize, Examples) {
  const int64_t KB = 1024, MB = KB * KB, TB = MB * MB;
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1023, "1023B"},
      {1024, "1KB"},
      {1234, "1.205KB"},
      {1536, "1.5KB"},
      {10240, "10KB"},
      {102400, "100KB"},
      {1048575, "1024KB"},  // the unit is chosen before rounding
      {MB, "1MB"},
      {123456789, "117.7MB"},
      {TB, "1TB"},
      {TB * 1024, "1024TB"},  // never beyond TB
      {TB * 1024 * 1024, "1048576TB"},
  };
  // Fractions keep four significant digits and lose trailing zeros: 1234 / 1024 = 1.20508 gives
  // 1.205, and 123456789 bytes are 117.738 MB, shown as 117.7. Whole numbers are not cut, as
  // 1048576TB shows.
  for (const auto& c : cases) EXPECT_EQ(humanizeSize(c.bytes), c.want) << c.bytes;
}

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    // A variable that was unset before is unset again rather than left empty, since code may tell
    // the two apart.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MakeNimbraConfig, EndpointFromEnvironment) {
  struct Case {
    // nullopt leaves the variable unset while "" sets it to nothing; the first two rows expect the
    // same result from both.
    std::optional<std::string> endpoint, purge;
    std::string wantHost;  // "" for no override
    bool wantHTTP;
    std::string wantPurge;
  } cases[] = {
      {std::nullopt, std::nullopt, "", false, ""},
      {"", "", "", false, ""},
      // A service of one's own takes the purge requests as well.
      {"http://127.0.0.1:8080", std::nullopt, "127.0.0.1:8080", true, "http://127.0.0.1:8080/purge/"},
      {"http://127.0.0.1:8080/", std::nullopt, "127.0.0.1:8080", true, "http://127.0.0.1:8080/purge/"},
      {"https://storage.example:8443", std::nullopt, "storage.example:8443", false,
       "https://storage.example:8443/purge/"},
      {"storage.example", "", "storage.example", false, "https://storage.example/purge/"},
      {"https://storage.example:8443", "http://127.0.0.1:9/purge/", "storage.example:8443", false,
       "http://127.0.0.1:9/purge/"},
  };
  for (const auto& c : cases) {
    // Both guards end with each pass of the loop, so no row sees the values of the one before.
    EnvVar ep("TESK_ENDPOINT", c.endpoint);
    EnvVar pe("TESK_PURGE_ENDPOINT", c.purge);
    auto cfg = tesk::makeNimbraConfig("bkt", "op", "pw");
    SCOPED_TRACE(c.endpoint.value_or("(unset)"));
    EXPECT_EQ(cfg.Bucket, "bkt");
    EXPECT_EQ(cfg.Operator, "op");
    EXPECT_EQ(cfg.Password, "pw");
    EXPECT_EQ(cfg.UserAgent, "tesk/v0.3.8");
    EXPECT_TRUE(cfg.Secret.empty());
    if (c.wantHost.empty()) {
      EXPECT_TRUE(cfg.Hosts.empty());
    } else {
      // The size is checked before the lookup, because operator[] would itself insert a missing
      // key.
      EXPECT_EQ(cfg.Hosts.size(), 1u);
      EXPECT_EQ(cfg.Hosts["host"], c.wantHost);
    }
    EXPECT_EQ(cfg.UseHTTP, c.wantHTTP);
    EXPECT_EQ(cfg.PurgeEndpoint, c.wantPurge);
  }
}

TEST(MakeNimbraConfig, IdleTimeoutFromEnvironment) {
  // 0 is a valid setting and is kept, while a negative number, a suffix or a value too large for
  // 64 bits gives the default of 300.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 300}, {"", 300}, {"0", 0}, {"7", 7}, {"-1", 300}, {"5s", 300}, {"99999999999999999999", 300},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EnvVar idle("TESK_IDLE_TIMEOUT", value);
    EXPECT_EQ(tesk::makeNimbraConfig("bkt", "op", "pw").IdleTimeoutSeconds, want);
  }
}

class SessionInit : public ::testing::Test {
 protected:
  // Started once for the whole suite and held in a static pointer, since googletest makes a new
  // fixture object for each test.
  static void SetUpTestSuite() { emu_ = new testsupport::Emulator(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  // The address is known only once the emulator runs, hence an optional filled here. It is
  // destroyed with the fixture, which restores the variable after each test.
  void SetUp() override { endpoint_.emplace("TESK_ENDPOINT", emu_->url()); }

  static testsupport::Emulator* emu_;
  std::optional<EnvVar> endpoint_;
};
testsupport::Emulator* SessionInit::emu_ = nullptr;

TEST_F(SessionInit, ProvesTheLoginWithOneUsageRequest) {
  auto u = testsupport::Emulator::defaultUser();
  tesk::Session s;
  s.Bucket = u.bucket;
  s.Operator = u.op;
  s.Password = u.password;
  s.scores.add(tesk::DELETE_OK, 3);  // left from an earlier run of the record
  // Requests made by earlier tests stay in the shared log, so the count below starts from this
  // mark.
  emu_->mark();
  auto err = s.Init();
  EXPECT_FALSE(err) << err.text();
  ASSERT_TRUE(s.updriver);
  EXPECT_EQ(s.updriver->config().UserAgent, "tesk/v0.3.8");
  EXPECT_TRUE(s.scores.empty());
  EXPECT_EQ(emu_->logSinceMark().size(), 1u);
}

TEST_F(SessionInit, WrongPasswordFailsWithTheServiceErrorButKeepsTheClient) {
  auto u = testsupport::Emulator::defaultUser();
  tesk::Session s;
  s.Bucket = u.bucket;
  s.Operator = u.op;
  // The prefix guarantees a password that differs from the right one, whatever that is.
  s.Password = "not-" + u.password;
  auto err = s.Init();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("status=401"), std::string::npos) << err.text();
  EXPECT_TRUE(s.updriver);
}

TEST_F(SessionInit, TwoSessionsGetTheirOwnClientsAndCounters) {
  auto u = testsupport::Emulator::defaultUser();
  tesk::Session a, b;
  for (auto* s : {&a, &b}) {
    s->Bucket = u.bucket;
    s->Operator = u.op;
    s->Password = u.password;
    ASSERT_FALSE(s->Init());
  }
  EXPECT_NE(a.updriver.get(), b.updriver.get());
  a.update(tesk::SYNC_OK);
  a.update(tesk::SYNC_OK, 2);
  // update counts one unless told otherwise: 1 + 2 = 3. The other session staying empty shows that
  // the counters are not shared.
  EXPECT_EQ(a.scores.count(tesk::SYNC_OK), 3);
  EXPECT_TRUE(b.scores.empty());
}

TEST_F(SessionInit, AuthStringVerifiesThenRoundTrips) {
  auto u = testsupport::Emulator::defaultUser();
  auto bad = tesk::makeAuthStr(u.bucket, u.op, "wrong");
  // The credentials are tried against the service before anything is encoded, so a wrong password
  // gives an error and no string.
  EXPECT_TRUE(bad.err);
  EXPECT_TRUE(bad.value.empty());

  auto good = tesk::makeAuthStr(u.bucket, u.op, u.password);
  ASSERT_FALSE(good.err) << good.err.text();
  // Without blanks or line breaks the string can be passed as a single word on a command line.
  EXPECT_EQ(good.value.find_first_of(" \t\n"), std::string::npos);
  // Clears the globals first, so the session examined below can only come from the decoded string.
  tesk::resetConfigState();
  ASSERT_FALSE(tesk::authStrToConfig(good.value));
  ASSERT_TRUE(tesk::session);
  EXPECT_EQ(tesk::session->Bucket, u.bucket);
  EXPECT_EQ(tesk::session->Operator, u.op);
  EXPECT_EQ(tesk::session->Password, u.password);
  EXPECT_EQ(tesk::session->CWD, "/");
  tesk::resetConfigState();
}

// The least a command's action needs to be called directly, without parsing a command line: no
// arguments and no flags set.
class NoArgs : public tesk::Context {
 public:
  const std::vector<std::string>& Args() const override { return args_; }
  int NumFlags() const override { return 0; }
  bool Bool(const std::string&) const override { return false; }
  int64_t Int(const std::string&) const override { return 0; }
  std::string String(const std::string&) const override { return ""; }
  std::string CommandName() const override { return "sessions"; }
  void ShowHelp() const override {}

 private:
  // Args returns a reference, so the empty list has to live in the object.
  std::vector<std::string> args_;
};

TEST(SessionsCommand, MarksOnlyAValidCurrentIndex) {
  struct Case {
    int sessionId;
    std::string want;
  } cases[] = {
      {0, "> one\n  two\n"},
      {1, "  one\n> two\n"},
      {2, "  one\n  two\n"},  // names no entry: nothing is marked
      {-1, "  one\n  two\n"},
  };
  for (const auto& c : cases) {
    tesk::resetConfigState();
    tesk::config = std::make_shared<tesk::Config>();
    // Two entries make 0 and 1 the only valid indexes; the other rows sit just outside on either
    // side.
    for (const char* b : {"one", "two"}) {
      auto s = std::make_shared<tesk::Session>();
      s->Bucket = b;
      tesk::config->Sessions.push_back(s);
    }
    tesk::config->SessionId = c.sessionId;
    NoArgs ctx;
    ::testing::internal::CaptureStdout();
    tesk::NewListSessionsCommand().action(ctx);
    // Fetching the output also ends the capture, which must happen before the next row starts
    // another.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want) << c.sessionId;
  }
  tesk::resetConfigState();
}

}  // namespace

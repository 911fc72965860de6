/*
 * Checks the request Purge builds, the way it reads the reply, and the emulator's own refusal of a
 * URL. The canned tests go through purgeClient, whose general host leads nowhere, so a purge that
 * reaches the CaptureServer must have used PurgeEndpoint. URLs are joined into one list, which is
 * signed in plain form and sent form-encoded; the reply names the refused ones, and an empty
 * result means none.
 */
#include "capture_server.h"
#include "nimbra/errors.h"
#include "transfer_fixture.h"

using namespace transfertest;

namespace {

std::unique_ptr<nimbra::Nimbra> purgeClient(const CaptureServer& srv) {
  // The host override and the scheme setting must not move the purge endpoint.
  auto cfg = configFor("127.0.0.1:1", testsupport::Emulator::defaultUser());
  cfg.UseHTTP = false;
  cfg.PurgeEndpoint = srv.url() + "/purge/";
  return nimbra::NewNimbra(cfg);
}

TEST(PurgeRequest, ListBodyAndSignature) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::string list;  // as signed
    std::string body;
  };
  // The joined list is percent-decoded as a whole or not at all. A lone %41 becomes A, but next to
  // the malformed %G1 it stays as it is, and its percent sign is then escaped, giving %2541. The
  // newline between URLs is sent as %0A and a space as +.
  const std::vector<Case> cases = {
      {"one url", {"http://a.com/x y.jpg"}, "http://a.com/x y.jpg", "purge=http%3A%2F%2Fa.com%2Fx+y.jpg"},
      {"two urls",
       {"http://a.com/1", "http://b.com/2"},
       "http://a.com/1\nhttp://b.com/2",
       "purge=http%3A%2F%2Fa.com%2F1%0Ahttp%3A%2F%2Fb.com%2F2"},
      {"percent-decoded", {"http://a.com/%41b"}, "http://a.com/Ab", "purge=http%3A%2F%2Fa.com%2FAb"},
      {"malformed escape kept",
       {"http://a.com/%G1", "http://a.com/%41"},
       "http://a.com/%G1\nhttp://a.com/%41",
       "purge=http%3A%2F%2Fa.com%2F%25G1%0Ahttp%3A%2F%2Fa.com%2F%2541"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CaptureServer srv(200, R"({"invalid_domain_of_url":[]})");
    auto r = purgeClient(srv)->Purge(tc.urls);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.value.empty());
    auto req = srv.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/purge/");
    EXPECT_EQ(req.body, tc.body);
    EXPECT_EQ(req.headers["content-type"], "application/x-www-form-urlencoded;charset=utf-8");
    // The signature covers the plain list, not the encoded body, and uses the date that was sent.
    const std::string sig =
        md5hex(tc.list + "&testbucket&" + req.headers["date"] + "&" + md5hex("secret123"));
    EXPECT_EQ(req.headers["authorization"], "Nimbra testbucket:alice:" + sig);
  }
}

TEST(PurgeAnswers, RefusedListAndFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> refused;
    std::string err;  // "" no error; "*" any error
  };
  // A missing member, or one that is not a list, counts as nothing refused; a body that is not
  // JSON is an error.
  const std::vector<Case> cases = {
      {"refused urls",
       200,
       R"({"invalid_domain_of_url":["http://x.com/1","http://y.com/2"]})",
       {"http://x.com/1", "http://y.com/2"},
       ""},
      {"no member", 200, R"({"ok":true})", {}, ""},
      {"member not a list", 200, R"({"invalid_domain_of_url":"x"})", {}, ""},
      {"not json", 200, "nope", {}, "*"},
      {"refusal",
       401,
       R"({"code":7,"msg":"sig","id":"r"})",
       {},
       "purge error: status=401, code=7, message=sig, request-id=r"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CaptureServer srv(tc.status, tc.body);
    auto r = purgeClient(srv)->Purge({"http://x.com/1"});
    if (tc.err.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, tc.refused);
    } else if (tc.err == "*") {
      EXPECT_TRUE(r.err);
    } else {
      EXPECT_EQ(r.err.text(), tc.err);
    }
  }
  // No server is expected on port 1, so the call fails in transport, and the text then starts with
  // "purge: " and not with "purge error: ".
  auto cfg = configFor("127.0.0.1:1", testsupport::Emulator::defaultUser());
  cfg.PurgeEndpoint = "http://127.0.0.1:1/purge/";
  auto r = nimbra::NewNimbra(cfg)->Purge({"http://x.com/1"});
  EXPECT_EQ(r.err.text().rfind("purge: ", 0), 0u) << r.err.text();
}

class PurgeEmulator : public EmulatorTest {
 protected:
  // Names good.example as the allowed host, so the URL on the other host comes back as refused.
  std::vector<std::string> extraArgs() override { return {"--purge-allow", "good.example"}; }
};

TEST_F(PurgeEmulator, ServiceNamesTheRefusedUrls) {
  auto r = client_->Purge({"http://good.example/a.jpg", "http://bad.example/b.jpg"});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, std::vector<std::string>{"http://bad.example/b.jpg"});
}

}  // namespace

// --debug and TESK_DEBUG: one line on standard error per request as it
// ends, with its headers for --debug=headers, and never a secret.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace {

// Runs tesk with debugging switched on by flag or by environment variable and compares the request
// lines on standard error with what was asked of the emulator. requestLines() reduces those lines
// to method, target and status, while signatures() reads from the service's log what was really
// sent, so expectNoSecret() searches for the actual signatures. The emulator's mark ties the two
// together: it has to be set just before the run under test, or signatures of earlier runs are
// counted too. The fixture does not log in by itself, so a test that needs a session logs in
// first.
class Debug : public e2e::Fixture {
 protected:
  e2e::Options options() const override {
    e2e::Options o;
    o.login = false;
    return o;
  }
  // The request lines of err: "METHOD /path?query STATUS", and " try=N"
  // after it with withTry.
  static std::vector<std::string> requestLines(const std::string& err, bool withTry = false) {
    // The whole line has to match, so indented header lines and ordinary messages drop out. Group
    // 4 is the connection state, which is why the try number is group 5.
    static const std::regex line(
        R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z ([A-Z]+) http://127\.0\.0\.1:[0-9]+(/\S*) ([0-9]{3}) sent=[0-9]+ )"
        R"(received=[0-9]+ [0-9]+ms connection=(new|reused) try=([0-9]+)$)");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < err.size()) {
      size_t nl = err.find('\n', at);
      // A last line without a newline still counts; at then becomes err.size() + 1 and ends the
      // loop.
      if (nl == std::string::npos) nl = err.size();
      std::smatch m;
      const std::string l = err.substr(at, nl - at);
      if (std::regex_match(l, m, line)) {
        out.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + (withTry ? " try=" + m[5].str() : ""));
      }
      at = nl + 1;
    }
    return out;
  }
  // Every Authorization the service received since the mark.
  std::vector<std::string> signatures() {
    std::vector<std::string> out;
    for (const auto& e : settledLog()) {
      if (!e.contains("headers")) continue;
      for (auto& [k, v] : e["headers"].items()) {
        if (k == "Authorization" || k == "authorization") out.push_back(v.get<std::string>());
      }
    }
    return out;
  }
  void expectNoSecret(const std::string& err, const std::vector<std::string>& sigs) {
    EXPECT_EQ(err.find(user().password), std::string::npos) << err;
    // Without a signature the loop below would check nothing and pass.
    EXPECT_FALSE(sigs.empty());
    for (const auto& s : sigs) {
      ASSERT_GT(s.size(), 10u);
      // Only the part after the colon is secret, since the operator's name before it may be shown.
      // Without a colon, npos + 1 wraps to 0 and the whole value is searched for.
      EXPECT_EQ(err.find(s.substr(s.find(':') + 1)), std::string::npos) << s << "\n" << err;
    }
  }
};

TEST_F(Debug, LoginGetAndPutShowTheirRequestsAndNoSecret) {
  const std::string b = "/" + user().bucket;
  const std::string pw = user().password;
  emu_->mark();
  auto login = (*tesk_)({"--debug", "login"}, user().bucket + "\n" + user().op + "\n" + pw + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(requestLines(login.err), (std::vector<std::string>{"GET " + b + "/?usage 200"})) << login.err;
  expectNoSecret(login.err, signatures());

  put("dir/a.txt", "alpha");
  testsupport::TempDir local;
  emu_->mark();
  auto get = tesk({"--debug=headers", "get", "/dir/a.txt", local.file("a.txt")});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(requestLines(get.err), (std::vector<std::string>{"GET " + b + "/?usage 200", "HEAD " + b + "/dir/a.txt 200",
                                                              "GET " + b + "/dir/a.txt 206"}))
      << get.err;
  // The headers each way, the signature hidden behind the operator's name.
  EXPECT_NE(get.err.find("\n  > Authorization: Nimbra " + user().op + ":***\n"), std::string::npos) << get.err;
  // "alpha" has 5 bytes, so the range is 0-4 and the answer above is a 206.
  EXPECT_NE(get.err.find("\n  > Range: bytes=0-4\n"), std::string::npos) << get.err;
  EXPECT_NE(get.err.find("\n  < Content-Length: 5"), std::string::npos) << get.err;
  expectNoSecret(get.err, signatures());

  // TESK_DEBUG=1 does the same; standard output is what it is without it.
  testsupport::writeFile(local.file("b.txt"), "bravo");
  emu_->mark();
  // From here on put names this result and hides the fixture's helper, so objects must be stored
  // before this line.
  auto put = (*tesk_)({"put", local.file("b.txt"), "/dir/"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.err, "");
  auto env = tesk_->env();
  emu_->mark();
  env["TESK_DEBUG"] = "1";
  auto again = testsupport::run({e2e::teskPath(), "put", local.file("b.txt"), "/dir/c.txt"}, {.env = env});
  ASSERT_EQ(again.status, 0) << again.err;
  // The two runs name different remote targets, so this also requires output that does not depend
  // on the target.
  EXPECT_EQ(again.out, put.out);
  EXPECT_EQ(put.err, "");
  const auto lines = requestLines(again.err);
  ASSERT_FALSE(lines.empty()) << again.err;
  // Only the last request is pinned; others may come before it.
  EXPECT_EQ(lines.back(), "PUT " + b + "/dir/c.txt 200") << again.err;
  expectNoSecret(again.err, signatures());

  // An auth string given in the environment stays out of the lines too.
  auto auth = (*tesk_)({"auth"}, user().bucket + "\n" + user().op + "\n" + pw + "\n");
  ASSERT_EQ(auth.status, 0);
  std::string authString = auth.out.substr(0, auth.out.find('\n'));
  env["TESK_AUTH"] = authString;
  auto ls = testsupport::run({e2e::teskPath(), "ls", "/dir"}, {.env = env});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_FALSE(requestLines(ls.err).empty()) << ls.err;
  // TESK_DEBUG is still set in env, so this run does print request lines. An empty authString
  // would be found at position 0 and fail here.
  EXPECT_EQ(ls.err.find(authString), std::string::npos) << ls.err;
}

TEST_F(Debug, ARetriedRequestSaysWhichTryItIs) {
  login();
  put("dir/a.txt", "alpha");
  // The object's information fails once; the client asks again.
  emu_->addFault("HEAD:/" + user().bucket + "/dir/a.txt:503:1");
  testsupport::TempDir local;
  auto env = tesk_->env();
  env["TESK_DEBUG"] = "1";
  // Pauses between tries are counted in this unit, so 1 keeps the retry short.
  env["TESK_RETRY_UNIT_MS"] = "1";
  auto r = testsupport::run({e2e::teskPath(), "get", "/dir/a.txt", local.file("a.txt")}, {.env = env});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> heads;
  for (const auto& l : requestLines(r.err, true)) {
    // The login check and the download itself are GETs and are left out; the fault hits one HEAD,
    // so exactly two are expected.
    if (l.rfind("HEAD ", 0) == 0) heads.push_back(l);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"HEAD /" + user().bucket + "/dir/a.txt 503 try=1",
                                             "HEAD /" + user().bucket + "/dir/a.txt 200 try=2"}))
      << r.err;
}

TEST_F(Debug, ABadValueIsAUsageError) {
  auto r = tesk({"--debug=bodies", "ls", "/"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // The message may be on either stream, and "-debug" matches the flag written with one dash or
  // two.
  EXPECT_NE((r.out + r.err).find("-debug"), std::string::npos);
}

}  // namespace

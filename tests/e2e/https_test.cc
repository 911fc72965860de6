// tesk over HTTPS: the emulator behind TLS with a throw-away authority, and
// the trust settings a user gives through the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e/fixture.h"
#include "support/test_servers.h"

namespace {

using testsupport::Emulator;
using testsupport::TestCertificates;

using e2e::kUser;

// Each field feeds one environment variable in runTesk. With both empty, as in a plain Trust{},
// tesk runs with neither variable and so without the test authority.
struct Trust {
  std::string file, dir;  // SSL_CERT_FILE, SSL_CERT_DIR; empty: unset
};

// One run of tesk with the profile's settings and the given trust settings.
testsupport::RunResult runTesk(const e2e::Tesk& tesk, const Trust& trust, std::vector<std::string> args) {
  // Starts from the profile's own environment, so the endpoint and home directory stay as the Tesk
  // object set them, and only the trust settings are laid over it.
  testsupport::RunOptions opts;
  opts.env = tesk.env();
  // nullopt removes the variable instead of passing an empty one, so a value from the environment
  // of the test run itself cannot decide the outcome.
  opts.env["SSL_CERT_FILE"] = trust.file.empty() ? std::nullopt : std::optional(trust.file);
  opts.env["SSL_CERT_DIR"] = trust.dir.empty() ? std::nullopt : std::optional(trust.dir);
  opts.cwd = tesk.dir();
  opts.timeout_seconds = 50;
  args.insert(args.begin(), e2e::teskPath());
  return testsupport::run(args, opts);
}

TEST(Https, LoginAndInfoWithATrustedAuthority) {
  TestCertificates certs;
  Emulator emu(certs.emulatorArgs());
  // Without this check the rest could pass over plain HTTP and prove nothing about certificates.
  ASSERT_EQ(emu.url().rfind("https://", 0), 0u);
  // Each pass sets just one of the two variables, so the file and the directory must each be
  // enough alone. The new Tesk per pass has an empty profile, so the second pass cannot live on
  // the first one's login.
  for (const Trust& trust : {Trust{certs.caFile(), ""}, Trust{"", certs.caDir()}}) {
    e2e::Tesk tesk(emu.url());
    auto r = runTesk(tesk, trust, {"login", kUser.bucket, kUser.op, kUser.password});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // No credentials are given here: the run depends on what the login left in the same profile.
    r = runTesk(tesk, trust, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ServiceName:   " + kUser.bucket), std::string::npos) << r.out;
  }
}

// The program goes through the environment's proxy, unless no_proxy names
// the host.
TEST(Https, ThroughTheEnvironmentsProxy) {
  TestCertificates certs;
  Emulator emu(certs.emulatorArgs());
  testsupport::TestProxy proxy;
  e2e::Tesk tesk(emu.url());
  // For an https target the proxy is asked only to open a tunnel to host and port, so this line is
  // the same whatever request travels inside.
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(emu.port()) + " HTTP/1.1";
  auto run = [&](std::optional<std::string> noProxy, std::vector<std::string> args) {
    testsupport::RunOptions opts;
    opts.env = tesk.env();
    opts.env["SSL_CERT_FILE"] = certs.caFile();
    opts.env["https_proxy"] = proxy.url();
    // nullopt leaves no_proxy unset. The upper-case form is unset in every run, since an inherited
    // value could exempt the host and bypass the proxy.
    opts.env["no_proxy"] = noProxy;
    opts.env["NO_PROXY"] = std::nullopt;
    opts.cwd = tesk.dir();
    opts.timeout_seconds = 50;
    args.insert(args.begin(), e2e::teskPath());
    return testsupport::run(args, opts);
  };
  auto r = run(std::nullopt, {"login", kUser.bucket, kUser.op, kUser.password});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run(std::nullopt, {"ls", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Kept as a copy from before the no_proxy run, whose check compares the proxy's count with it.
  const auto seen = proxy.requests();
  EXPECT_GE(seen.size(), 2u);  // a tunnel per connection, one run after the other
  for (const auto& q : seen) EXPECT_EQ(q, connect);
  r = run("127.0.0.1", {"ls", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An unchanged count together with exit status 0 shows that the listing reached the emulator
  // directly.
  EXPECT_EQ(proxy.requests().size(), seen.size());
}

// Neither the service's answers nor a web source to put come over plain
// HTTP after a redirect from https.
TEST(Https, NoRedirectToPlainHTTP) {
  TestCertificates certs;
  Emulator tls(certs.emulatorArgs());
  testsupport::TempDir www;
  testsupport::writeFile(www.file("f.txt"), "in the clear");
  Emulator plain({"--www", www.path()});
  // Begins with the quote that closes the redirect's target, so it is appended straight after a
  // URL in both expected messages.
  const std::string why = "\" refused: it leaves HTTPS for plain HTTP";

  // A web source.
  testsupport::HttpsRedirector toWww(certs, plain.url() + "/_www");
  e2e::Tesk tesk(tls.url());
  ASSERT_EQ(runTesk(tesk, {certs.caFile(), ""}, {"login", kUser.bucket, kUser.op, kUser.password}).status, 0);
  // The mark limits the log to the put; an empty log after it means the redirect was refused
  // before anything was sent in the clear.
  plain.mark();
  auto r = runTesk(tesk, {certs.caFile(), ""}, {"put", toWww.url("/f.txt"), "/dl/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("\"" + toWww.url("/f.txt") + "\": redirect to \"" + plain.url() + "/_www/f.txt" + why),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(plain.logSinceMark().empty());
  EXPECT_FALSE(testsupport::fileExists(tls.root() + "/" + kUser.bucket + "/dl/f.txt"));

  // The service itself: the login check is a signed read.
  testsupport::HttpsRedirector toPlain(certs, plain.url());
  e2e::Tesk elsewhere(toPlain.url(""));
  plain.mark();
  r = runTesk(elsewhere, {certs.caFile(), ""}, {"login", kUser.bucket, kUser.op, kUser.password});
  EXPECT_EQ(r.status, 255);
  // The address asked for keeps its ?usage query, while the redirect's target is expected without
  // one.
  EXPECT_NE(r.err.find("\"" + toPlain.url("/" + kUser.bucket + "/?usage") + "\": redirect to \"" + plain.url() + "/" +
                       kUser.bucket + "/" + why),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(plain.logSinceMark().empty());
  // Exactly one entry: the refused redirect is not tried again.
  EXPECT_EQ(toPlain.requests(), std::vector<std::string>{"GET /" + kUser.bucket + "/"});
}

// A user logged in over HTTPS, trusting the test authority through SSL_CERT_FILE.
class HttpsSession : public e2e::Fixture {
 protected:
  e2e::Options options() const override { return {.tls = true}; }
  // The object's file on the emulator's disk, which lets a test check stored bytes without going
  // through tesk. path must begin with a slash, as it is joined directly to the bucket name.
  std::string object(const std::string& path) const { return emu_->root() + "/" + kUser.bucket + path; }
};

TEST_F(HttpsSession, PutOfTenMiBThenLsAndGetBack) {
  // 10 << 20 is 10485760 bytes, the size that the listing must show below.
  const std::string content = testsupport::pattern(10 << 20);
  testsupport::writeFile(tesk_->dir() + "/ten.bin", content);
  auto r = tesk({"-q", "put", "ten.bin", "/tls/"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 10 MiB strings.
  EXPECT_TRUE(testsupport::readFile(object("/tls/ten.bin")) == content);
  r = tesk({"ls", "/tls"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line: the file with its size and name.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.out.find(" 10485760 "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" ten.bin\n")) << r.out;
  r = tesk({"-q", "get", "-w", "5", "/tls/ten.bin", tesk_->dir() + "/back.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::readFile(tesk_->dir() + "/back.bin") == content);
}

// Past 100 MiB the downloader uses all its workers, each over a TLS
// connection of its own.
TEST_F(HttpsSession, GetWithFiveWorkers) {
  // 105 << 20 is 110100480 bytes, 5 MiB past the 100 MiB from which all workers are used.
  const std::string content = testsupport::pattern(105 << 20, 9);
  // Stored through the emulator and not by a tesk upload; the mark then leaves only the download's
  // requests to be counted.
  emu_->putObject(kUser.bucket, "/tls/big.bin", content);
  emu_->mark();
  auto r = tesk({"-q", "get", "-w", "5", "/tls/big.bin", tesk_->dir() + "/big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::readFile(tesk_->dir() + "/big.bin") == content);
  // A set, so a connection that carries several ranges of the file counts once. Only GETs of this
  // object are taken, which leaves out lookups and the login check.
  std::set<std::string> conns;
  for (const auto& e : settledLog())
    if (e.value("method", "") == "GET" && e.value("target", "") == "/" + kUser.bucket + "/tls/big.bin")
      conns.insert(e["conn"].dump());
  EXPECT_EQ(conns.size(), 5u);
}

TEST(Https, UntrustedOrMisnamedServersAreRefusedAndNothingIsWritten) {
  TestCertificates ours;
  // Valid for the right address, so only the missing trust can make this case fail.
  TestCertificates selfSigned("IP:127.0.0.1", true);
  // The reverse: its case trusts the authority that issued it, so only the host name is left to be
  // wrong.
  TestCertificates otherHost("DNS:storage.example.net");
  struct Case {
    std::string name;
    // A reference, so the certificates declared above must outlive the table.
    const TestCertificates& server;
    Trust trust;
    std::string problem;
  } cases[] = {
      {"unknown authority", ours, {}, "certificate verify failed: unable to get local issuer certificate"},
      {"self-signed", selfSigned, {}, "certificate verify failed: self-signed certificate"},
      {"another host", otherHost, {otherHost.caFile(), ""},
       "certificate verify failed: the certificate does not name the host 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emu(c.server.emulatorArgs());
    e2e::Tesk tesk(emu.url());
    auto r = runTesk(tesk, c.trust, {"login", kUser.bucket, kUser.op, kUser.password});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so an extra line, such as one about a retry, would
    // fail the test too.
    EXPECT_EQ(r.err, "login failed: usage: Get \"" + emu.url() + "/" + kUser.bucket + "/?usage\": " + c.problem + "\n");
    EXPECT_FALSE(testsupport::fileExists(tesk.cfgPath()));
    // The handshake fails before any HTTP is sent, so the emulator has no request to log.
    EXPECT_EQ(emu.log().size(), 0u);
  }
}

}  // namespace

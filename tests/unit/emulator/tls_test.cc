// The emulator behind TLS: the same service on the same single port.
#include "client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

using namespace emutest;
using testsupport::Emulator;
using testsupport::TestCertificates;

namespace {

// Runs the emulator with a certificate and checks that storage, large bodies, injected faults and
// the log work through HTTPS. The fixture makes the certificates, points SSL_CERT_FILE at their CA
// file and then starts the emulator with the matching arguments. The tests send requests through a
// Client and compare the answers with the log and with files under the emulator's root. The last
// test needs no fixture: it runs the emulator binary with bad certificate options and reads its
// exit status and output.
class EmulatorTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test clients trust what SSL_CERT_FILE names.
    setenv("SSL_CERT_FILE", certs_.caFile().c_str(), 1);
    emu_ = std::make_unique<Emulator>(certs_.emulatorArgs());
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // The log once it holds at least n entries (lines follow the answers).
  std::vector<nlohmann::json> logOf(size_t n) {
    std::vector<nlohmann::json> log;
    // Up to 300 tries, 10 ms apart, so about 3 seconds. On timeout the shorter log comes back,
    // which is why callers assert its size before indexing.
    for (int i = 0; i < 300 && (log = emu_->log()).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log;
  }

  // Declared before emu_ and so destroyed after it; emu_ is started with arguments taken from
  // here.
  TestCertificates certs_;
  std::unique_ptr<Emulator> emu_;
};

TEST_F(EmulatorTls, ServesHttpsOnItsOnePortAndRefusesPlainHttpThere) {
  ASSERT_EQ(emu_->url(), "https://127.0.0.1:" + std::to_string(emu_->port()));
  Client c(*emu_);
  EXPECT_EQ(c.request("PUT", "/testbucket/a.txt", {}, "hello").status, 200);
  auto r = c.request("GET", "/testbucket/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  // Plain HTTP on the TLS port gets no HTTP answer.
  std::string plain = rawExchange(emu_->port(), "GET /testbucket/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
  EXPECT_EQ(plain.find("HTTP/1.1"), std::string::npos) << plain;
}

TEST_F(EmulatorTls, LargeBodiesArriveWholeAndQuickly) {
  // Past the size at which plain HTTP bodies are read straight off the socket.
  const std::string body = testsupport::pattern(10 << 20);
  Client c(*emu_);
  auto put = c.request("PUT", "/testbucket/big.bin", {}, body);
  ASSERT_EQ(put.status, 200) << put.body;
  // EXPECT_TRUE on == keeps a failure from printing both 10 MiB strings.
  EXPECT_TRUE(testsupport::readFile(emu_->root() + "/testbucket/big.bin") == body);
  auto get = c.request("GET", "/testbucket/big.bin");
  ASSERT_EQ(get.status, 200);
  EXPECT_TRUE(get.body == body);
  // The same connection stays usable after a large body.
  EXPECT_EQ(c.request("HEAD", "/testbucket/big.bin").status, 200);
  auto log = logOf(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["req_bytes"], body.size());
  EXPECT_EQ(log[1]["resp_bytes"], body.size());
  std::set<std::string> conns;
  // dump() turns the connection value into text whatever its JSON type. One distinct text for PUT,
  // GET and HEAD means all three shared a connection.
  for (auto& e : log) conns.insert(e["conn"].dump());
  EXPECT_EQ(conns.size(), 1u);
}

TEST_F(EmulatorTls, FaultsAndTheLogWorkAsOverPlainHttp) {
  emu_->putObject("testbucket", "x.txt", "0123456789");
  Client c(*emu_);
  emu_->addFault("GET:/testbucket/x.txt:503");
  EXPECT_EQ(c.request("GET", "/testbucket/x.txt").status, 503);

  emu_->addFault("GET:/testbucket/x.txt:reset");
  // A fresh Client does not reuse the connection that c got its 503 on. Status 0 with a curl error
  // means no response arrived.
  auto r = Client(*emu_).request("GET", "/testbucket/x.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.curlCode, 0);

  emu_->addFault("GET:/testbucket/x.txt:cut=4");
  r = Client(*emu_).request("GET", "/testbucket/x.txt");
  // Four of the object's ten bytes arrive, "0123", and curl reports the transfer as incomplete.
  EXPECT_EQ(r.curlCode, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.body, "0123");

  emu_->addFault("PUT:/testbucket/big.bin:500");
  EXPECT_EQ(Client(*emu_).request("PUT", "/testbucket/big.bin", {}, testsupport::pattern(5 << 20)).status, 500);
  EXPECT_FALSE(testsupport::fileExists(emu_->root() + "/testbucket/big.bin"));

  auto log = logOf(4);
  ASSERT_EQ(log.size(), 4u);
  const char* faults[] = {"503", "reset", "cut=4", "500"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(log[i].value("fault", ""), faults[i]) << log[i].dump();
  EXPECT_EQ(log[1]["status"], 0);
  EXPECT_EQ(log[2]["resp_bytes"], 4);
}

TEST(EmulatorTlsOptions, CertificateProblemsStopItAtStart) {
  testsupport::TempDir root;
  TestCertificates certs;
  const std::string emu = testsupport::binDir() + "/nimbra-emulator";
  struct Case {
    std::vector<std::string> tls;
    int status;
    std::string err;
  } cases[] = {
      {{"--tls-cert", root.file("missing.pem"), "--tls-key", certs.keyFile()}, 1, "cannot load the TLS certificate"},
      {{"--tls-cert", certs.certFile(), "--tls-key", certs.caFile()}, 1, "cannot load the TLS certificate"},
      {{"--tls-cert", certs.certFile()}, 2, "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {emu, "--listen", "127.0.0.1:0", "--root", root.path()};
    argv.insert(argv.end(), c.tls.begin(), c.tls.end());
    testsupport::RunOptions opts;
    // An emulator that accepted the options would go on serving, so the run needs a limit.
    opts.timeout_seconds = 10;
    auto r = testsupport::run(argv, opts);
    // Files that do not load end with status 1, a certificate without its key with 2. The second
    // case offers the CA file as the key.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
  }
}

}  // namespace

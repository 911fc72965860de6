// The client library over HTTPS against the emulator behind TLS: transfers,
// the trust settings of the environment, and refused certificates.
#include <cstdlib>
#include <future>
#include <set>

#include "common/io.h"
#include "transfer_fixture.h"

using namespace transfertest;
using testsupport::Emulator;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::TestCertificates;
using testsupport::writeFile;

namespace {

// Runs the client over HTTPS against emulators that serve test certificates. The fixture keeps one
// certificate set, one emulator and one client that trusts the set's authority, and its tests
// compare transferred bytes, listings and logged connections. The trust test instead makes an
// emulator and a client for each setting and checks whether a request gets through. In both, the
// trust variables must be set while the client is made and can be cleared right after.
constexpr size_t kMiB = 1 << 20;

// SSL_CERT_FILE and SSL_CERT_DIR for the scope of one case; a client reads
// them when it is made.
class TrustEnv {
 public:
  // An empty argument removes the variable, so a value inherited from the shell cannot decide a
  // case.
  TrustEnv(const std::string& file, const std::string& dir) {
    set("SSL_CERT_FILE", file);
    set("SSL_CERT_DIR", dir);
  }
  // Clears both variables without restoring earlier values. The environment belongs to the whole
  // process, so two of these must not overlap: the first to end would wipe the other's settings.
  ~TrustEnv() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

 private:
  static void set(const char* name, const std::string& v) {
    if (v.empty()) unsetenv(name);
    else setenv(name, v.c_str(), 1);
  }
};

std::unique_ptr<nimbra::Nimbra> httpsClient(const Emulator& emu) {
  auto cfg = configFor("127.0.0.1:" + std::to_string(emu.port()), Emulator::defaultUser());
  // configFor turns plain HTTP on, so it has to be switched off here.
  cfg.UseHTTP = false;
  return nimbra::NewNimbra(cfg);
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<Emulator>(certs_.emulatorArgs());
    TrustEnv trust(certs_.caFile(), "");
    client_ = httpsClient(*emu_);
  }

  // Entries of the log, waiting until it stops growing (lines follow answers).
  std::vector<nlohmann::json> settledLog() {
    auto log = emu_->logSinceMark();
    // Stops at the first two readings of equal size. If the log keeps growing, the loop gives up
    // after 30 + 99 * 20 = 2010 ms and the latest reading is returned.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 30 : 20));
      auto again = emu_->logSinceMark();
      if (again.size() == log.size()) break;
      log = std::move(again);
    }
    return log;
  }

  TestCertificates certs_;
  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<nimbra::Nimbra> client_;
};

TEST_F(HttpsTest, PutThenParallelRangedGetsReturnTheSameBytes) {
  TempDir tmp;
  const std::string content = pattern(10 * kMiB, 3);
  writeFile(tmp.file("src"), content);
  nimbra::PutObjectConfig put;
  put.Path = "/tls/ten.bin";
  put.LocalPath = tmp.file("src");
  auto putErr = client_->Put(put);
  ASSERT_FALSE(putErr) << putErr.text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print ten MiB of content.
  EXPECT_TRUE(readFile(emu_->root() + "/testbucket/tls/ten.bin") == content);

  // Five workers on one client, each a range of its own, as get -w 5 does.
  constexpr int kWorkers = 5;
  const size_t piece = content.size() / kWorkers;
  std::vector<std::future<std::pair<common::Error, std::string>>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    // i is captured by value because the loop goes on changing it. The async policy forces real
    // threads; the default one may put the work off until get().
    workers.push_back(std::async(std::launch::async, [&, i] {
      common::BytesWriter w;
      nimbra::GetObjectConfig c;
      c.Path = "/tls/ten.bin";
      // Range ends are inclusive, hence the -1. With 10485760 bytes a piece is 2097152: worker 0
      // asks for 0-2097151 and worker 4 for 8388608-10485759. The last range runs to the end,
      // which would also cover a remainder.
      const size_t from = size_t(i) * piece, to = i == kWorkers - 1 ? content.size() - 1 : from + piece - 1;
      c.headers = nimbra::Headers{{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}};
      c.writer = &w;
      auto r = client_->Get(c);
      return std::make_pair(r.err, w.data());
    }));
  }
  std::string joined;
  for (auto& f : workers) {
    auto [err, bytes] = f.get();
    ASSERT_FALSE(err) << err.text();
    joined += bytes;
  }
  EXPECT_EQ(joined.size(), content.size());
  EXPECT_TRUE(joined == content);
}

TEST_F(HttpsTest, ListingAndMultipartUpload) {
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) emu_->putObject("testbucket", std::string("/dir/") + name, name);
  nimbra::GetObjectsConfig lc;
  lc.Path = "/dir";
  lc.ObjectsChan_ = std::make_shared<nimbra::ObjectsChan>(50);
  // List runs on its own thread while this one empties the channel, which has room for 50 entries.
  // The loop below ends when recv returns nothing, and only then is the error collected.
  auto lister = std::async(std::launch::async, [&] { return client_->List(lc); });
  std::set<std::string> names;
  while (auto fi = lc.ObjectsChan_->recv()) names.insert(fi->Name);
  auto err = lister.get();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "sub"}));

  TempDir tmp;
  const std::string content = pattern(10 * kMiB + 12345, 5);
  writeFile(tmp.file("big"), content);
  nimbra::PutObjectConfig put;
  put.Path = "/tls/multi.bin";
  put.LocalPath = tmp.file("big");
  put.UseResumeUpload = true;
  emu_->mark();
  err = client_->Put(put);
  ASSERT_FALSE(err) << err.text();
  auto log = settledLog();
  size_t parts = 0;
  // The comparison adds 1 for each part upload. At 1 MiB a part the file needs ten full parts and
  // one of 12345 bytes, so 11.
  for (auto& e : log) parts += logHeader(e, "X-Nimbra-Multi-Stage") == "upload";
  EXPECT_EQ(parts, 11u);
  EXPECT_TRUE(readFile(emu_->root() + "/testbucket/tls/multi.bin") == content);
}

TEST_F(HttpsTest, SequentialRequestsShareOneTlsConnection) {
  emu_->putObject("testbucket", "/one.txt", "1");
  emu_->mark();
  for (int i = 0; i < 5; ++i) {
    auto r = client_->GetInfo("/one.txt");
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_FALSE(client_->Usage().err);
  }
  auto log = settledLog();
  ASSERT_EQ(log.size(), 10u);
  std::set<std::string> conns;
  for (auto& e : log) conns.insert(e["conn"].dump());
  EXPECT_EQ(conns.size(), 1u);
}

// Which authority the client trusts decides whether it talks at all; a
// refused server sees no request, and the words name the problem.
TEST(HttpsTrust, TheEnvironmentsTrustSettingsDecide) {
  TestCertificates ours;
  TestCertificates selfSigned("IP:127.0.0.1", true);
  TestCertificates otherHost("DNS:storage.example.net");
  TempDir empty;
  // A match in either the bundle or the directory is enough. The last case trusts the server's
  // authority, so that only the host name can fail.
  struct Case {
    std::string name;
    const TestCertificates& server;
    std::string file, dir;
    std::string problem;  // empty: the request goes through
  } cases[] = {
      {"bundle", ours, ours.caFile(), "", ""},
      {"hashed directory", ours, "", ours.caDir(), ""},
      {"directory beside a bundle without it", ours, selfSigned.caFile(), ours.caDir(), ""},
      {"system bundle only", ours, "", "", "certificate verify failed: unable to get local issuer certificate"},
      {"another authority", ours, selfSigned.caFile(), empty.path(),
       "certificate verify failed: unable to get local issuer certificate"},
      {"self-signed server", selfSigned, "", "", "certificate verify failed: self-signed certificate"},
      {"another host's certificate", otherHost, otherHost.caFile(), "",
       "certificate verify failed: the certificate does not name the host 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emu(c.server.emulatorArgs());
    std::unique_ptr<nimbra::Nimbra> client;
    {
      // Ends before the request is made, so the request works with what the client took from the
      // environment when it was built.
      TrustEnv trust(c.file, c.dir);
      client = httpsClient(emu);
    }
    auto r = client->Usage();
    if (c.problem.empty()) {
      EXPECT_FALSE(r.err) << r.err.text();
      continue;
    }
    ASSERT_TRUE(r.err);
    const std::string want = "usage: Get \"https://127.0.0.1:" + std::to_string(emu.port()) +
                             "/testbucket/?usage\": " + c.problem;
    EXPECT_EQ(r.err.text(), want);
    // Log lines can follow an answer by a moment, so a short wait comes before the claim that no
    // request arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(emu.log().size(), 0u);
  }
}

}  // namespace

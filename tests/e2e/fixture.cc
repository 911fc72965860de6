/*
 * Builds the service and profile each test runs against, and reads back the emulator's request
 * log. start() replaces both and logs in last, once tesk_ exists. The two log readers poll emu_,
 * so they need a start() without Options::endpoint.
 */
#include "e2e/fixture.h"

#include <chrono>
#include <thread>

namespace e2e {

void Fixture::start(Options s) {
  options_ = std::move(s);
  // Users go before what they use: the profile, then its emulator, then the certificates.
  tesk_.reset();
  emu_.reset();
  certs_.reset();
  auto env = options_.env;
  // emplace keeps a value the test already set in Options::env.
  if (options_.faults) env.emplace("TESK_RETRY_UNIT_MS", "1");
  std::string endpoint = options_.endpoint;
  if (endpoint.empty()) {
    auto args = options_.emulatorArgs;
    if (options_.tls) {
      certs_ = std::make_unique<testsupport::TestCertificates>();
      auto tlsArgs = certs_->emulatorArgs();
      args.insert(args.begin(), tlsArgs.begin(), tlsArgs.end());
      env.emplace("SSL_CERT_FILE", certs_->caFile());
      env.emplace("SSL_CERT_DIR", std::nullopt);
    }
    emu_ = std::make_unique<testsupport::Emulator>(std::move(args), options_.users);
    endpoint = emu_->url();
  }
  tesk_ = std::make_unique<Tesk>(endpoint, std::move(env));
  if (options_.login) login();
}

void Fixture::login() {
  auto r = tesk({"login", user().bucket, user().op, user().password});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<nlohmann::json> Fixture::logSinceMark(size_t atLeast) {
  // Only a test about to fail waits the whole time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testsupport::kSlowdown);
  std::vector<nlohmann::json> log = emu_->logSinceMark();
  // On timeout the shorter log is returned, so callers must check its size.
  while (log.size() < atLeast && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = emu_->logSinceMark();
  }
  return log;
}

std::vector<nlohmann::json> Fixture::settledLog() {
  auto log = emu_->logSinceMark();
  // Two equal sizes 20 ms apart count as settled; a log still growing is returned after 100
  // rounds, about 2 s.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto again = emu_->logSinceMark();
    if (again.size() == log.size()) break;
    log = std::move(again);
  }
  return log;
}

}  // namespace e2e

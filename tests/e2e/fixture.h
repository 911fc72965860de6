// The one fixture of the end-to-end tests: a fresh service per test, a
// profile on it and, unless a test says otherwise, that profile logged in.
// A fixture that differs names what differs in its Options.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// The user of the default Options, for tests that name its bucket or log in
// by hand.
inline const testsupport::EmuUser kUser = testsupport::Emulator::defaultUser();

// What a test starts with. The defaults: the emulator over plain HTTP with
// one user, and the profile logged in as that user.
struct Options {
  // The service's users; the profile logs in as the first.
  std::vector<testsupport::EmuUser> users = {testsupport::Emulator::defaultUser()};
  // More options for the emulator.
  std::vector<std::string> emulatorArgs{};
  // HTTPS with a throw-away authority, which the profile trusts through
  // SSL_CERT_FILE alone.
  bool tls = false;
  // The test injects faults: a retry's pause is 1 ms a unit, not a second.
  bool faults = false;
  // Changes to the environment of every run of the profile (nullopt unsets).
  std::map<std::string, std::optional<std::string>> env{};
  // A server the test started, to point the profile at; no emulator then.
  std::string endpoint{};
  // The profile logs in as the first user; a failure ends the test.
  bool login = true;
};

class Fixture : public ::testing::Test {
 protected:
  // The set-up of every test of the fixture.
  virtual Options options() const { return {}; }
  void SetUp() override { start(options()); }

  // A fresh service and a fresh profile on it, in place of those before.
  void start(Options s);
  // Logs the profile in as the first user; a failure ends the test.
  void login();

  const testsupport::EmuUser& user() const { return options_.users.front(); }
  testsupport::RunResult tesk(std::vector<std::string> args) { return (*tesk_)(std::move(args)); }
  void put(const std::string& path, const std::string& content = "") {
    emu_->putObject(user().bucket, path, content.empty() ? "data of " + path : content);
  }
  // The object's file in the emulator's storage.
  std::string stored(const std::string& path) const { return emu_->root() + "/" + user().bucket + "/" + path; }
  bool exists(const std::string& path) const { return testsupport::fileExists(stored(path)); }

  // Log entries since the mark, waiting a moment for at least atLeast of
  // them. The emulator logs a request before the last byte of its answer
  // leaves; the wait covers requests whose answer was cut short.
  std::vector<nlohmann::json> logSinceMark(size_t atLeast = 0);
  // The log since the mark once it has stopped growing, for requests whose
  // answer was cut short (an answered request is logged before the last
  // byte of its answer leaves).
  std::vector<nlohmann::json> settledLog();

  Options options_;
  std::unique_ptr<testsupport::TestCertificates> certs_;  // with Options::tls
  std::unique_ptr<testsupport::Emulator> emu_;  // none with Options::endpoint
  std::unique_ptr<Tesk> tesk_;
};

}  // namespace e2e

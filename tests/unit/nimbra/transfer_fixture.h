// A client wired to a fresh emulator, and helpers for reading its request log.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/nimbra.h"
#include "support/test_support.h"

namespace transfertest {

// MD5 computed here, apart from the library's own code.
inline std::string md5hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

using testsupport::pattern;

inline nimbra::NimbraConfig configFor(const std::string& hostPort, const testsupport::EmuUser& u) {
  nimbra::NimbraConfig cfg;
  cfg.Bucket = u.bucket;
  cfg.Operator = u.op;
  cfg.Password = u.password;
  cfg.Hosts["host"] = hostPort;
  cfg.UseHTTP = true;
  cfg.UserAgent = "tesk-test";
  return cfg;
}

// A header of a log entry, the name matched without regard to case; "" when absent.
inline std::string logHeader(const nlohmann::json& entry, const std::string& name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  const std::string want = lower(name);
  if (!entry.contains("headers")) return "";
  for (const auto& [k, v] : entry["headers"].items())
    if (lower(k) == want) return v.is_string() ? v.get<std::string>() : v.dump();
  return "";
}

inline bool hasLogHeader(const nlohmann::json& entry, const std::string& name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  if (!entry.contains("headers")) return false;
  for (const auto& [k, v] : entry["headers"].items())
    if (lower(k) == lower(name)) return true;
  return false;
}

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<testsupport::Emulator>(extraArgs());
    cfg_ = configFor("127.0.0.1:" + std::to_string(emu_->port()), testsupport::Emulator::defaultUser());
    cfg_.PurgeEndpoint = emu_->url() + "/purge/";
    client_ = nimbra::NewNimbra(cfg_);
  }
  virtual std::vector<std::string> extraArgs() { return {}; }

  // Requests to the service since the last mark, the admin path left out.
  // The emulator writes a log line once its answer is out, which can be a
  // moment after the client has it: wait until the log stops growing.
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> entries = emu_->logSinceMark();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 30 : 20));
      auto again = emu_->logSinceMark();
      if (again.size() == entries.size()) break;
      entries = std::move(again);
    }
    std::vector<nlohmann::json> out;
    for (auto& e : entries) {
      const std::string t = e.value("target", "");
      if (t.rfind("/_emulator/", 0) == 0) continue;
      out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<testsupport::Emulator> emu_;
  nimbra::NimbraConfig cfg_;
  std::unique_ptr<nimbra::Nimbra> client_;
};

}  // namespace transfertest

// Shared pieces of the emulator-backed client tests.
#pragma once

#include <cctype>
#include <chrono>
#include <thread>
#include <vector>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "nimbra/nimbra.h"
#include "support/test_support.h"

namespace nimbra::emutest {

inline NimbraConfig clientConfig(const testsupport::Emulator& emu, const std::string& password = "secret123") {
  auto u = testsupport::Emulator::defaultUser();
  NimbraConfig c;
  c.Bucket = u.bucket;
  c.Operator = u.op;
  c.Password = password;
  c.UserAgent = "tesk/v0.3.8";
  c.Hosts["host"] = emu.url();
  c.UseHTTP = true;
  return c;
}

// A request header of a log entry, name matched without regard to case;
// "\x01" when absent.
inline std::string logHeader(const nlohmann::json& entry, const std::string& name) {
  for (auto& [k, v] : entry["headers"].items()) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v.get<std::string>();
  }
  return "\x01";
}

// The emulator writes a log entry after its answer has gone out, so a test
// that has just got its answer waits for the entry.
inline std::vector<nlohmann::json> logSinceMark(testsupport::Emulator& emu, size_t atLeast) {
  std::vector<nlohmann::json> log;
  for (int i = 0; i < 300; ++i) {
    log = emu.logSinceMark();
    if (log.size() >= atLeast) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log;
}

// The last entry for this method and target; an empty object when none came.
inline nlohmann::json findInLog(testsupport::Emulator& emu, const std::string& method, const std::string& target) {
  for (int i = 0; i < 300; ++i) {
    auto log = emu.log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if ((*it)["method"] == method && (*it)["target"] == target) return *it;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nlohmann::json::object({{"headers", nlohmann::json::object()}});
}

inline size_t distinctConnections(const std::vector<nlohmann::json>& log) {
  std::set<std::string> conns;
  for (auto& e : log) conns.insert(e["conn"].dump());
  return conns.size();
}

}  // namespace nimbra::emutest

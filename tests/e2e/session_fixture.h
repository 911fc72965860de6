// A fresh emulator per test and a profile logged in to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

class LoggedIn : public ::testing::Test {
 protected:
  static testsupport::EmuUser user() { return {"testbucket", "alice", "secret123"}; }

  void SetUp() override {
    emu_ = std::make_unique<testsupport::Emulator>(std::vector<std::string>{}, std::vector{user()});
    tesk_ = std::make_unique<Tesk>(emu_->url());
    auto r = (*tesk_)({"login", user().bucket, user().op, user().password});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testsupport::RunResult tesk(std::vector<std::string> args) { return (*tesk_)(std::move(args)); }
  void put(const std::string& path, const std::string& content = "") {
    emu_->putObject(user().bucket, path, content.empty() ? "data of " + path : content);
  }
  // The object's file in the emulator's storage.
  std::string stored(const std::string& path) const { return emu_->root() + "/" + user().bucket + "/" + path; }
  bool exists(const std::string& path) const { return testsupport::fileExists(stored(path)); }

  // Log entries since the mark, waiting a moment for at least atLeast of
  // them: the emulator logs a request after answering it.
  std::vector<nlohmann::json> logSinceMark(size_t atLeast = 0) {
    std::vector<nlohmann::json> log;
    for (int i = 0; i < 100; ++i) {
      log = emu_->logSinceMark();
      if (log.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }

  // The log since the mark once it has stopped growing: the emulator logs
  // a request after answering it.
  std::vector<nlohmann::json> settledLog() {
    auto log = emu_->logSinceMark();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto again = emu_->logSinceMark();
      if (again.size() == log.size()) break;
      log = std::move(again);
    }
    return log;
  }

  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<Tesk> tesk_;
};

}  // namespace e2e

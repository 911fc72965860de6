// The request log: one JSON object per request and line, flushed at once so
// that a test can read it while the emulator runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>

namespace emu {

class RequestLog {
 public:
  bool open(const std::string& path);
  ~RequestLog();
  void write(const nlohmann::json& entry);

 private:
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

}  // namespace emu

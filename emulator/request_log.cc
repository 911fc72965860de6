#include "request_log.h"

namespace emu {

bool RequestLog::open(const std::string& path) {
  f_ = std::fopen(path.c_str(), "a");
  return f_ != nullptr;
}

RequestLog::~RequestLog() {
  if (f_) std::fclose(f_);
}

void RequestLog::write(const nlohmann::json& entry) {
  if (!f_) return;
  // Header values are raw bytes from the wire; replace what is not UTF-8.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard l(mu_);
  std::fputs(line.c_str(), f_);
  std::fputc('\n', f_);
  std::fflush(f_);
}

}  // namespace emu

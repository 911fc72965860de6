#include "request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

bool RequestLog::open(const std::string& path) {
  // Its Authorization headers can be replayed within the date window: the
  // owner's alone, an existing file too; never written through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  f_ = ::fdopen(fd, "a");
  if (!f_) ::close(fd);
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

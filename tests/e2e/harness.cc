/*
 * Runs the program under test and turns what it did into values a test can compare. Ordinary runs
 * go through testsupport::run with an environment built around the profile directory. runOnPty
 * forks its own child on a pseudo-terminal instead, and plays scripted input as the expected text
 * appears. The log helpers reduce JSON entries to "METHOD target" strings; both filters parse or
 * trim that one format, so a change to it reaches them too.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

namespace e2e {

std::string teskPath() { return testsupport::binDir() + "/tesk"; }

std::map<std::string, std::optional<std::string>> Tesk::env() const {
  std::map<std::string, std::optional<std::string>> env = {{"USERPROFILE", profile_.path()},
                                                           {"HOME", profile_.path()},
                                                           {"TESK_ENDPOINT", endpoint_},
                                                           {"TESK_PURGE_ENDPOINT", std::nullopt},
                                                           {"TESK_AUTH", std::nullopt}};
  // Applied last, so extra_ can replace any default above, including the entries that hold no
  // value.
  for (const auto& [k, v] : extra_) env[k] = v;
  return env;
}

testsupport::RunResult Tesk::operator()(std::vector<std::string> args, const std::string& input) const {
  args.insert(args.begin(), teskPath());
  testsupport::RunOptions opts;
  opts.env = env();
  opts.input = input;
  opts.cwd = profile_.path();
  // Well above what any run of the suite needs, and below the test's own
  // limit: a program that hangs fails its test with this named.
  opts.timeout_seconds = 30 * testsupport::kSlowdown;
  return testsupport::run(args, opts);
}

std::string logHeader(const nlohmann::json& entry, const std::string& name) {
  // The contains check must come first: operator[] on a const json object requires the key to
  // exist.
  if (!entry.is_object() || !entry.contains("headers")) return "";
  for (auto& [k, v] : entry["headers"].items()) {
    if (k.size() == name.size() && strcasecmp(k.c_str(), name.c_str()) == 0 && v.is_string()) {
      return v.get<std::string>();
    }
  }
  return "";
}

// Entries that aren't objects are skipped, since value() throws on them. A missing field becomes
// empty: an entry with only target "/x" gives " /x", which writeRequests then counts as a write.
std::vector<std::string> requests(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    if (!e.is_object()) continue;
    out.push_back(e.value("method", "") + " " + e.value("target", ""));
  }
  return out;
}

std::vector<std::string> writeRequests(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> out;
  for (const auto& r : requests(log)) {
    // rfind with position 0 tests the prefix only, and the trailing space makes the whole method
    // match.
    if (r.rfind("GET ", 0) != 0 && r.rfind("HEAD ", 0) != 0) out.push_back(r);
  }
  return out;
}

std::string md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // High nibble first: byte 0xaf appends "af", so the 16 bytes of an MD5 give 32 lowercase digits.
  for (unsigned i = 0; i < n; ++i) s += {hex[d[i] >> 4], hex[d[i] & 15]};
  return s;
}

std::vector<std::string> actionRequests(const std::vector<nlohmann::json>& log) {
  auto reqs = requests(log);
  // Drops the first request whatever it is; erasing from an empty vector would be undefined, hence
  // the check.
  if (!reqs.empty()) reqs.erase(reqs.begin());
  return reqs;
}

namespace {

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  // write may take only part of the text, so off advances by what was accepted. An error ends the
  // loop without a report.
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

bool echoOff(int master) {
  termios t{};
  return ::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO);
}

}  // namespace

PtyResult runOnPty(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                   bool ttyOut, const std::vector<PtyInput>& input, bool ttyErr, int cols) {
  // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
  // Set before the fork so the program sees this width from its start.
  if (cols > 0) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = 50;
    ::ioctl(master, TIOCSWINSZ, &ws);
  }
  std::string slaveName = ::ptsname(master);
  // The parent closes its write ends after the fork; while it held them, reads would never reach
  // end of file.
  int out[2], err[2];
  if (::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
  // Built before the fork, leaving the child only simple system calls. The pointer arrays point
  // into argv and envs, which must stay unchanged until execve.
  auto envs = testsupport::buildEnv(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) _exit(126);
    ::dup2(slave, 0);
    ::dup2(ttyOut ? slave : out[1], 1);
    ::dup2(ttyErr ? slave : err[1], 2);
    ::close(slave);
    ::close(master);
    ::close(out[0]); ::close(out[1]); ::close(err[0]); ::close(err[1]);
    ::execve(cargv[0], cargv.data(), cenv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. 127 reaches the
    // caller as r.status.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);

  PtyResult r;
  size_t next = 0;
  std::optional<std::chrono::steady_clock::time_point> resizedAt;
  bool outOpen = true, errOpen = true, ttyOpen = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    // Records once how much terminal output had arrived 1.5 seconds after the latest resize; npos
    // means not yet recorded.
    if (resizedAt && r.settledAfterResize == std::string::npos &&
        std::chrono::steady_clock::now() - *resizedAt >= std::chrono::milliseconds(1500)) {
      r.settledAfterResize = r.tty.size();
    }
    // Steps run strictly in order. The search covers all terminal output so far, so text seen
    // earlier also matches. A secret step additionally waits for echo to go off, or the terminal
    // would copy the secret into r.tty.
    if (next < input.size() && (!input[next].secret || echoOff(master)) &&
        r.tty.find(input[next].after) != std::string::npos) {
      // A resize step sends no text; the changed size raises SIGWINCH in the terminal's foreground
      // process group.
      if (input[next].resize > 0) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(input[next].resize);
        ws.ws_row = 50;
        ::ioctl(master, TIOCSWINSZ, &ws);
        resizedAt = std::chrono::steady_clock::now();
      } else {
        writeAll(master, input[next].text);
      }
      ++next;
      continue;
    }
    pollfd fds[3];
    int fdOf[3];
    nfds_t n = 0;
    if (outOpen) { fds[n] = {out[0], POLLIN, 0}; fdOf[n++] = 0; }
    if (errOpen) { fds[n] = {err[0], POLLIN, 0}; fdOf[n++] = 1; }
    if (ttyOpen) { fds[n] = {master, POLLIN, 0}; fdOf[n++] = 2; }
    // The 20 ms limit brings the loop back to the checks above even without output, as turning
    // echo off produces none.
    if (::poll(fds, n, 20) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      std::string* sink = fdOf[i] == 0 ? &r.out : fdOf[i] == 1 ? &r.err : &r.tty;
      if (k > 0) {
        sink->append(buf, size_t(k));
      } else if (fdOf[i] == 0) {
        outOpen = false;
      } else if (fdOf[i] == 1) {
        errOpen = false;
      } else {
        ttyOpen = false;  // EIO once the last slave descriptor closes
      }
    }
  }
  // The child hasn't been reaped yet, so pid still refers to it even if it has already exited.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.echoAtEnd = !echoOff(master);
  // What the terminal still holds after the program ended.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Stops after 50 ms without output, or at once if the terminal already reported its end.
    if (!ttyOpen || ::poll(&p, 1, 50) <= 0) break;
    ssize_t k = ::read(master, buf, sizeof buf);
    if (k <= 0) break;
    r.tty.append(buf, size_t(k));
  }
  ::close(master);
  ::close(out[0]);
  ::close(err[0]);
  // A signal maps to 128 plus its number, as in a shell: SIGKILL at the deadline gives 128 + 9 =
  // 137.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

}  // namespace e2e

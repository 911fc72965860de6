#include "tesk/front/console.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/ascii.h"
#include "common/io.h"
#include "common/shown.h"
#include "tesk/display/live_lines.h"
#include "tesk/display/tree_progress.h"

namespace tesk {

std::atomic<bool> IsVerbose{true};
std::atomic<bool> ShowProgress{false};

namespace detail {
namespace {

// Shared by standard output and standard error so that lines of different
// workers never interleave, whichever stream they go to.
std::mutex outputMutex;

// Standard output is block-buffered (through the C stream, so that every
// writer to it shares one buffer) unless it is a terminal: a run that
// prints a line per file would otherwise pay a write for each. The buffer
// is emptied before anything goes to standard error, keeping the order of
// the two when they share a file, and by exit() or exitFailure() at the end.
bool outIsTerminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

bool isTerminal(int fd) {
  static const bool err = ::isatty(STDERR_FILENO) == 1;
  return fd == STDOUT_FILENO ? outIsTerminal() : err;
}

void writeFd(int fd, const std::string& text) {
  (void)common::writeAll(fd, text.data(), text.size());  // write failures are ignored
}

// One message to fd: standard output through its buffer, standard error
// at once after what that buffer holds.
void writeStream(int fd, const std::string& text) {
  if (fd == STDOUT_FILENO) {
    // Write failures are ignored, as for standard error.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    if (outIsTerminal()) std::fflush(stdout);
    return;
  }
  std::fflush(stdout);
  writeFd(fd, text);
}

void writeLocked(int fd, const std::string& text) {
  std::lock_guard<std::mutex> lock(outputMutex);
  // The live lines step aside for a message on the terminal.
  if (isTerminal(fd) && LiveLines::get().active()) {
    LiveLines::get().aroundMessage([&] { writeStream(fd, text); });
    return;
  }
  writeStream(fd, text);
}

// The overall line with its last counts, then every other live line.
void endLiveLines() {
  if (TreeProgress* t = TreeProgress::current()) t->finish();
  LiveLines::get().endAll();
}

void writeLine(int fd, std::string text) {
  // Whatever a message holds of the service's (names, texts) acts on no
  // terminal: its lines and tabs are the program's own.
  if (fd == STDERR_FILENO && isTerminal(fd)) text = common::escapeShownLines(text);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  writeLocked(fd, text);
}

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t fill = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, signLen) + std::string(fill, '0') + s.substr(signLen);
  }
  return std::string(fill, ' ') + s;
}

bool parseInteger(const std::string& s, long long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

std::string formatOne(char verb, const Spec& sp, const std::string& v) {
  switch (verb) {
    case 's':
    case 'v': {
      std::string s = v;
      if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size()) s.resize(sp.precision);
      return pad(s, sp, false);
    }
    case 'q':
      return pad(common::quoted(v), sp, false);
    case 'd': {
      long long n;
      if (!parseInteger(v, &n)) return "%!d(" + v + ")";
      std::string s = std::to_string(n);
      if (n >= 0 && sp.plus) s = "+" + s;
      else if (n >= 0 && sp.space) s = " " + s;
      return pad(s, sp, true);
    }
    case 'x':
    case 'X': {
      long long n;
      std::string s;
      if (parseInteger(v, &n)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", n < 0 ? -n : n);
        s = (n < 0 ? "-" : "") + std::string(buf);
      } else {
        for (unsigned char c : v) {
          char buf[4];
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%02x" : "%02X", c);
          s += buf;
        }
      }
      return pad(s, sp, true);
    }
    case 'f':
    case 'e':
    case 'g': {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0') return std::string("%!") + verb + "(" + v + ")";
      char buf[64];
      int prec = sp.precision >= 0 ? sp.precision : (verb == 'g' ? -1 : 6);
      if (prec >= 0) {
        char fmtbuf[8] = {'%', '.', '*', verb, 0};
        std::snprintf(buf, sizeof buf, fmtbuf, prec, d);
      } else {
        std::snprintf(buf, sizeof buf, "%g", d);
      }
      std::string s = buf;
      if (d >= 0 && sp.plus) s = "+" + s;
      return pad(s, sp, true);
    }
    case 't':
      return pad(v, sp, false);
    default:
      return std::string("%!") + verb + "(" + v + ")";
  }
}

}  // namespace

void writeOut(std::string text) { writeLine(STDOUT_FILENO, std::move(text)); }
void writeErr(std::string text) { writeLine(STDERR_FILENO, std::move(text)); }
void writeOutAsIs(const std::string& text) { writeLocked(STDOUT_FILENO, text); }

// Ends the whole process at once: no destructors, no atexit handlers, other
// threads stop where they are; only the lines already printed are written
// out first, and the live lines are ended. -1 is seen as 255.
void exitFailure() { exitWith(-1); }

void exitWith(int status) {
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fflush(stdout);
    endLiveLines();
  }
  ::_exit(status & 0xff);
}

void endForInterrupt() {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fflush(stdout);
  endLiveLines();
  writeFd(STDERR_FILENO, "tesk: interrupted\n");
}

}  // namespace detail

std::string OutName(std::string_view s) {
  return detail::isTerminal(STDOUT_FILENO) ? common::escapeShown(s) : std::string(s);
}

std::string ErrName(std::string_view s) {
  return detail::isTerminal(STDERR_FILENO) ? common::escapeShown(s) : std::string(s);
}

void FlushOutput() {
  std::lock_guard<std::mutex> lock(detail::outputMutex);
  std::fflush(stdout);
}

namespace detail {

std::string sprintf(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n; ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < n; ++j) {
      char f = format[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    if (j < n && format[j] >= '0' && format[j] <= '9') {
      sp.width = 0;
      while (j < n && format[j] >= '0' && format[j] <= '9') sp.width = sp.width * 10 + (format[j++] - '0');
    }
    if (j < n && format[j] == '.') {
      ++j;
      sp.precision = 0;
      while (j < n && format[j] >= '0' && format[j] <= '9') sp.precision = sp.precision * 10 + (format[j++] - '0');
    }
    if (j >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= values.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += formatOne(verb, sp, values[next++]);
  }
  if (next < values.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < values.size(); ++k) {
      if (k > next) out += ", ";
      out += values[k];
    }
    out += ")";
  }
  return out;
}

std::string boolText(bool v) { return fmt::format("{}", v); }
std::string charText(char v) { return fmt::format("{}", v); }
std::string signedText(long long v) { return fmt::format("{}", v); }
std::string unsignedText(unsigned long long v) { return fmt::format("{}", v); }
std::string floatText(float v) { return fmt::format("{}", v); }
std::string doubleText(double v) { return fmt::format("{}", v); }
std::string longDoubleText(long double v) { return fmt::format("{}", v); }

}  // namespace detail
}  // namespace tesk

// The end-to-end harness: the built tesk run against a freshly started
// emulator with a temporary profile directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace e2e {

inline constexpr int64_t kMiB = 1024 * 1024;

std::string teskPath();

// One user's profile: USERPROFILE (and HOME) point at a fresh directory and
// TESK_ENDPOINT at the emulator; extra: more environment changes for every
// run (nullopt unsets).
class Tesk {
 public:
  explicit Tesk(std::string endpoint, std::map<std::string, std::optional<std::string>> extra = {})
      : endpoint_(std::move(endpoint)), extra_(std::move(extra)) {}

  testsupport::RunResult operator()(std::vector<std::string> args, const std::string& input = "") const;
  // The environment changes that every run of this profile gets.
  std::map<std::string, std::optional<std::string>> env() const;

  std::string cfgPath() const { return profile_.file(".tesk.cfg"); }
  const std::string& dir() const { return profile_.path(); }
  // Points later runs at another service.
  void setEndpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }
  // Sets (or, with nullopt, unsets) a variable of later runs' environment.
  void setEnv(const std::string& name, std::optional<std::string> value) { extra_[name] = std::move(value); }

 private:
  testsupport::TempDir profile_;
  std::string endpoint_;
  std::map<std::string, std::optional<std::string>> extra_;
};

// MD5 of data as 32 lower-case hex digits.
std::string md5Hex(const std::string& data);

// The value of a logged request's header (name in any case), or "".
std::string logHeader(const nlohmann::json& entry, const std::string& name);

// "METHOD /target" of each logged request (the query included), in order.
std::vector<std::string> requests(const std::vector<nlohmann::json>& log);
// The requests other than reads (GET and HEAD), as requests() gives them.
std::vector<std::string> writeRequests(const std::vector<nlohmann::json>& log);
// The same without the first request, the login check of a run.
std::vector<std::string> actionRequests(const std::vector<nlohmann::json>& log);

struct PtyResult {
  int status = -1;
  std::string out, err;  // the pipes (out is empty when it went to the terminal)
  std::string tty;       // everything the terminal showed
  bool echoAtEnd = false;  // the terminal's echo setting once the program ended
  // With a resize: the length of tty 1.5 s after it, when the
  // program has surely read the new width.
  size_t settledAfterResize = std::string::npos;
};

struct PtyInput {
  std::string text;
  // Wait until the terminal's echo is off before typing, as a person would
  // type only after the password prompt.
  bool secret = false;
  // Wait until the terminal has shown this text before typing.
  std::string after = {};
  // Above 0: instead of typing, the window becomes this many columns wide
  // (the program gets SIGWINCH).
  int resize = 0;
};

// Runs argv with standard input on a pseudo-terminal that is the program's
// controlling terminal; standard output (ttyOut) and standard error (ttyErr)
// go to the terminal too when set, else to pipes. cols > 0: the terminal
// says it is that wide (and 50 rows high).
PtyResult runOnPty(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                   bool ttyOut, const std::vector<PtyInput>& input, bool ttyErr = false, int cols = 0);

}  // namespace e2e

#include "tesk/state/session.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/rate_limit.h"
#include "tesk/display/tree_progress.h"
#include "tesk/front/command.h"
#include "tesk/ops/retry.h"

namespace tesk {

namespace {
std::shared_ptr<common::RateLimiter> bandwidth;
}  // namespace

void limitBandwidth(int64_t bytesPerSecond) {
  bandwidth = bytesPerSecond > 0 ? std::make_shared<common::RateLimiter>(bytesPerSecond) : nullptr;
}

std::shared_ptr<common::RateLimiter> runBandwidth() { return bandwidth; }

nimbra::NimbraConfig makeNimbraConfig(const std::string& bucket, const std::string& op,
                                      const std::string& password) {
  nimbra::NimbraConfig cfg;
  cfg.Bucket = bucket;
  cfg.Operator = op;
  cfg.Password = password;
  cfg.UserAgent = std::string("tesk/") + ProgramVersion;
  cfg.RateLimit = bandwidth;
  // Local stand-ins (the emulator) are reached through these; unset, the
  // service's own hosts hold.
  if (const char* ep = std::getenv("TESK_ENDPOINT"); ep && *ep) {
    std::string host = ep;
    if (host.rfind("http://", 0) == 0) {
      cfg.UseHTTP = true;
      host.erase(0, 7);
    } else if (host.rfind("https://", 0) == 0) {
      host.erase(0, 8);
    }
    while (!host.empty() && host.back() == '/') host.pop_back();
    cfg.Hosts["host"] = host;
    // A private service takes the purge requests too: their signature
    // must not go to the public endpoint, let alone over plain HTTP.
    cfg.PurgeEndpoint = (cfg.UseHTTP ? "http://" : "https://") + host + "/purge/";
  }
  if (const char* pe = std::getenv("TESK_PURGE_ENDPOINT"); pe && *pe) cfg.PurgeEndpoint = pe;
  // Seconds without a byte moving before a transfer fails; 0 for never. A
  // value that is not a whole number of seconds keeps the default.
  if (const char* it = std::getenv("TESK_IDLE_TIMEOUT"); it && *it) {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(it, it + std::strlen(it), secs);
    if (ec == std::errc() && *end == '\0' && secs >= 0) cfg.IdleTimeoutSeconds = secs;
  }
  cfg.RetryPauseUnit = retryPauseUnit();
  return cfg;
}

common::Error Session::Init() {
  scores.clear();
  updriver = std::shared_ptr<nimbra::Nimbra>(nimbra::NewNimbra(makeNimbraConfig(Bucket, Operator, Password)));
  // The usage request doubles as the login check.
  return updriver->Usage().err;
}

void Session::update(int code, int delta) {
  scores.add(code, delta);
  // A removal of sync --delete that failed shows on the overall line.
  if (code == DELETE_FAIL) TreeFailure();
}

}  // namespace tesk

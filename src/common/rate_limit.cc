#include "common/rate_limit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

namespace common {

RateLimiter::RateLimiter(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(bytesPerSecond, 1)),
      quantum_(size_t(std::clamp<int64_t>(rate_ / 20, 1024, 256 * 1024))),
      burst_(double(quantum_)),
      tokens_(burst_),
      last_(Clock::now()) {}

void RateLimiter::take(size_t n) {
  if (n == 0) return;
  taken_ += int64_t(n);
  double owed = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const Clock::time_point now = Clock::now();
    const double earned = std::chrono::duration<double>(now - last_).count() * double(rate_);
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + earned) - double(n);
    owed = -tokens_;
  }
  // What is owed includes what earlier calls still pause for: this call
  // waits until every byte taken so far has been earned.
  if (owed > 0) std::this_thread::sleep_for(std::chrono::duration<double>(owed / double(rate_)));
}

std::optional<int64_t> parseByteRate(const std::string& text) {
  size_t i = 0;
  int64_t whole = 0;
  size_t digits = 0;
  constexpr int64_t kMaxWhole = int64_t(1) << 40;  // far above any link; no overflow below
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + (text[i++] - '0');
    if (whole > kMaxWhole) return std::nullopt;
    ++digits;
  }
  double fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    double scale = 0.1;
    size_t fdigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      fraction += scale * (text[i++] - '0');
      scale /= 10;
      ++fdigits;
    }
    if (fdigits == 0) return std::nullopt;
    digits += fdigits;
  }
  if (digits == 0) return std::nullopt;
  double unit = 1;
  if (i < text.size()) {
    switch (std::toupper(static_cast<unsigned char>(text[i++]))) {
      case 'K': unit = 1024.0; break;
      case 'M': unit = 1024.0 * 1024; break;
      case 'G': unit = 1024.0 * 1024 * 1024; break;
      default: return std::nullopt;
    }
  }
  if (i != text.size()) return std::nullopt;
  const double bytes = (double(whole) + fraction) * unit;
  if (bytes > double(int64_t(1) << 62)) return std::nullopt;
  const auto n = int64_t(std::llround(bytes));
  // A fraction of a byte per second is no usable limit, nor is it "off".
  if (n == 0 && bytes > 0) return std::nullopt;
  return n;
}

}  // namespace common

#include "common/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using common::parseByteRate;
using common::RateLimiter;

TEST(ParseByteRate, NumbersSuffixesAndRefusals) {
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"100", 100},
      {"1K", 1024},
      {"1k", 1024},
      {"10M", 10 * 1024 * 1024},
      {"1.5M", 1536 * 1024},
      {"2G", int64_t(2) << 30},
      {"0.5K", 512},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"10MB", std::nullopt},
      {"10 M", std::nullopt},
      {"-1M", std::nullopt},
      {"1.", std::nullopt},
      {".5", 1},  // no whole part: still a number (half a byte rounds up)
      {"1e6", std::nullopt},
      {"10T", std::nullopt},
      {"0.1", std::nullopt},  // a fraction of a byte per second
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseByteRate(c.text), c.want) << '"' << c.text << '"';
  }
}

// Bytes paid for by several threads at once never run ahead of the budget:
// the time taken is at least what the bytes beyond the first burst cost.
// Only that lower bound is checked; a loaded machine can only add to it.
TEST(RateLimiter, ThreadsSharingTheBudgetStayWithinIt) {
  const int64_t rate = 1024 * 1024;
  RateLimiter limit(rate);
  EXPECT_EQ(limit.quantum(), size_t(rate / 20));
  const size_t perThread = 128 * 1024, threads = 4;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (size_t t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (size_t done = 0; done < perThread; done += limit.quantum()) limit.take(limit.quantum());
    });
  }
  for (auto& t : ts) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double paid = double(threads * perThread) - double(limit.quantum());  // the first burst is free
  EXPECT_GE(took, paid / double(rate) * 0.99) << "took " << took << " s";
}

TEST(RateLimiter, QuantumStaysBetweenOneAnd256KiB) {
  EXPECT_EQ(RateLimiter(1).quantum(), 1024u);
  EXPECT_EQ(RateLimiter(int64_t(1) << 30).quantum(), 256u * 1024);
}

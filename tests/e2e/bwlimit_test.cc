// --bwlimit against the emulator: every transfer of a run shares one budget,
// downloads and uploads, one connection or several.
//
// The limit can only make a run slower, so the lower bound is exact: no run
// of N bytes at R bytes per second ends before (N - burst) / R, however
// loaded the machine, and the check is 2 s - 15 %. That the limit costs no
// more than the bytes moved (each paid for once) is checked exactly where
// bytes are paid for, in the transport's unit tests; here the upper bound
// only catches a run that stalls or crawls under the limit, so it is three
// times the limit's time (more under a sanitizer) plus twice the same run
// without the limit: a loaded machine cannot reach it, a fault can.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace bwlimit_test {

using testsupport::pattern;
using testsupport::readFile;

constexpr int64_t MiB = 1024 * 1024;

// The longest a run may take that the limit alone holds for limited seconds
// and that takes plain seconds without it.
double ceiling(double limited, double plain) { return 3 * limited * testsupport::kSlowdown + 2 * plain + 1; }

struct Case {
  const char* name;
  int64_t bytes;                      // moved by the run, at the rate below: 2 s
  const char* rate;
  std::vector<std::string> args;      // after the global options; "#" becomes the run's number
  bool directory = false;             // the bytes in ten files below /d (local d/)
  bool fromStdin = false;
};

// The case's name stands for it in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"GetOneFile", 20 * MiB, "10M", {"get", "/f.bin", "out#.bin"}},
    {"PutOneFile", 20 * MiB, "10M", {"put", "f.bin", "/up#.bin"}},
    {"GetTenFilesOverFiveConnections", 20 * MiB, "10M", {"get", "-w", "5", "/d", "got#"}, true},
    {"PutTenFilesOverFiveConnections", 20 * MiB, "10M", {"put", "-w", "5", "d", "/up#"}, true},
    {"PutStandardInputInParallelParts", 20 * MiB, "10M", {"put", "-w", "5", "-", "/in#.bin"}, false, true},
    {"CatInParallelRanges", 100 * MiB, "50M", {"cat", "-w", "5", "/f.bin"}},
    {"PutInParallelParts", 100 * MiB, "50M", {"put", "-w", "5", "f.bin", "/big#.bin"}},
};

class BandwidthLimit : public e2e::Fixture, public ::testing::WithParamInterface<Case> {
 protected:
  // Seconds of one run, checked to succeed.
  double timed(const std::vector<std::string>& args, const std::string& input) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*tesk_)(args, input);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << r.err;
    return s;
  }
};

TEST_P(BandwidthLimit, TwoSecondsAtTheLimit) {
  const Case& k = GetParam();
  std::string input;
  if (k.directory) {
    for (int i = 0; i < 10; ++i) {
      const std::string data = pattern(size_t(k.bytes / 10), unsigned(i + 1));
      put("d/f" + std::to_string(i), data);
      testsupport::writeFile(tesk_->dir() + "/d/f" + std::to_string(i), data);
    }
  } else {
    const std::string data = pattern(size_t(k.bytes), 7);
    put("f.bin", data);
    testsupport::writeFile(tesk_->dir() + "/f.bin", data);
    if (k.fromStdin) input = data;
  }
  // Each run has targets of its own: a second get would skip what the first
  // one fetched.
  auto run = [&](const std::string& number, std::vector<std::string> global) {
    for (std::string a : k.args) {
      if (auto at = a.find('#'); at != std::string::npos) a.replace(at, 1, number);
      global.push_back(a);
    }
    return timed(global, input);
  };
  const double plain = run("1", {});
  const double took = run("2", {"--bwlimit", k.rate});
  std::cout << k.name << ": " << took << " s at --bwlimit " << k.rate << ", " << plain << " s without\n";
  EXPECT_GE(took, 2.0 * 0.85);
  EXPECT_LE(took, ceiling(2.0, plain));
}

INSTANTIATE_TEST_SUITE_P(Transfers, BandwidthLimit, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class BandwidthFaults : public e2e::Fixture {
 protected:
  e2e::Options options() const override { return {.faults = true}; }
};

// Answers cut on the way were paid for too: the entries fetched again still
// arrive whole, and the run, 23 MiB moved in all, stays within the limit.
TEST_F(BandwidthFaults, CutDownloadsAreFetchedAgainWithinTheLimit) {
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(pattern(size_t(2 * MiB), unsigned(i + 11)));
    put("d/f" + std::to_string(i), files.back());
  }
  auto timedGet = [&](const std::vector<std::string>& args) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tesk(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const double plain = timedGet({"get", "-w", "5", "/d", "got1"});
  emu_->addFault("GET:/" + user().bucket + "/d/f*:cut=1048576:3");
  emu_->mark();
  const double took = timedGet({"--bwlimit", "10M", "get", "-w", "5", "/d", "got2"});
  std::cout << "23 MiB with three cut answers: " << took << " s at --bwlimit 10M, " << plain << " s without\n";
  size_t cut = 0;
  for (auto& e : settledLog()) {
    cut += e.value("method", "") == "GET" && e.value("target", "").find("/d/f") != std::string::npos;
  }
  EXPECT_EQ(cut, 13u);  // ten files and three answers cut
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(readFile(tesk_->dir() + "/got2/f" + std::to_string(i)) == files[size_t(i)]) << i;
  }
  EXPECT_GE(took, 2.3 * 0.85);
  EXPECT_LE(took, ceiling(2.3, plain) + 0.5);  // three retry pauses
}

class BandwidthOption : public e2e::Fixture {};

// A rate that is not one is a usage error like any other bad global option,
// before anything is sent.
TEST_F(BandwidthOption, BadRatesAreUsageErrors) {
  const auto unknown = tesk({"--no-such-option", "ls", "/"});
  for (const char* rate : {"", "fast", "10MB", "-1M", "1e6", "10T", "0.1"}) {
    SCOPED_TRACE(rate);
    emu_->mark();
    auto r = tesk({"--bwlimit", rate, "ls", "/"});
    EXPECT_EQ(r.status, unknown.status);
    EXPECT_NE((r.out + r.err).find("invalid value \"" + std::string(rate) + "\" for flag -bwlimit"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(emu_->logSinceMark().empty());
  }
  // 0 is no limit; a rate may take a fraction and either case of suffix.
  for (const char* rate : {"0", "1.5m", "512K"}) {
    SCOPED_TRACE(rate);
    auto r = tesk({"--bwlimit", rate, "ls", "/"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace bwlimit_test

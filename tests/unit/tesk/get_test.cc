// Directory downloads whose entries give up: each is reported, the others
// are fetched, and the run ends with status 255; once every worker has
// given up the rest is counted instead of waiting for room for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "emulated_session.h"
#include "support/test_support.h"
#include "tesk/ops/get.h"
#include "tesk/state/session.h"

namespace {

class GetGivingUp : public tesktest::EmulatedSession {
 protected:
  void SetUp() override {
    EmulatedSession::SetUp();
    // Each pause shows on standard error instead of sleeping.
    opts_.run.retryPause = [](int attempt) { std::fprintf(stderr, "pause %d\n", attempt); };
  }
  // The options of a get with that many workers.
  tesk::GetOptions withWorkers(int workers) const {
    tesk::GetOptions o = opts_;
    o.run.workers = workers;
    return o;
  }
  tesk::GetOptions opts_;
  testsupport::TempDir local_;
};

TEST_F(GetGivingUp, AnEntryThatFailsTenTimesIsReportedAndTheRestIsFetched) {
  auto u = testsupport::Emulator::defaultUser();
  emu_.putObject(u.bucket, "d/bad.txt", "bad");
  for (int i = 0; i < 6; ++i) emu_.putObject(u.bucket, "d/ok" + std::to_string(i), "ok");
  emu_.addFault("GET:/" + u.bucket + "/d/bad.txt:403:0");
  const std::string out = local_.file("out");
  EXPECT_EXIT(
      {
        s_.Get("/d", out, withWorkers(2));
        std::exit(0);
      },
      ::testing::ExitedWithCode(255),
      "^pause 1\npause 2\npause 3\npause 4\npause 5\npause 6\npause 7\npause 8\npause 9\npause 10\n"
      "get /d/bad.txt: get /d/bad.txt error: status=403[^\n]*\n$");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(testsupport::readFile(out + "/ok" + std::to_string(i)), "ok") << i;
  // Ten attempts of three fetches each. The emulator logs a request before
  // the last byte of its answer leaves; the wait covers an answer cut short.
  int gets = 0;
  for (int wait = 0; wait < 500 && gets < 30; ++wait) {
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gets = 0;
    for (const auto& e : emu_.log()) {
      gets += e.value("method", "") == "GET" && e.value("target", "") == "/" + u.bucket + "/d/bad.txt";
    }
  }
  EXPECT_EQ(gets, 30);
}

TEST_F(GetGivingUp, WhenEveryWorkerHasGivenUpTheRestIsCounted) {
  auto u = testsupport::Emulator::defaultUser();
  // Listed in name order: the failing entry first, then more than the queue holds.
  emu_.putObject(u.bucket, "d/a-bad", "bad");
  for (int i = 0; i < 20; ++i) emu_.putObject(u.bucket, "d/f" + std::to_string(100 + i), "x");
  emu_.addFault("GET:/" + u.bucket + "/d/a-bad:403:0");
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails the test instead of stalling it
        s_.Get("/d", local_.file("out"), withWorkers(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(255),
      "pause 10\nget /d/a-bad: get /d/a-bad error: status=403[^\n]*\nget /d: every worker gave up; 20 entries were not "
      "fetched\n$");
}

}  // namespace

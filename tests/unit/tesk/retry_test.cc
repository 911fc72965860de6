/*
 * Drives two retry loops with scripted answers and checks the pauses between tries. The loops
 * receive the attempt, the judgement of its error and the pause as callbacks, so the table tests
 * record pause numbers instead of sleeping; only the tests of the pause functions spend real time.
 * One loop repeats every failure not judged settled or hopeless, the other repeats only what is
 * judged transient.
 */
#include "tesk/ops/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

// One table row: what each attempt answers and what the loop must do.
struct AttemptCase {
  const char* name;
  std::vector<common::Error> answers;  // one per attempt, the last repeated
  int calls;
  // The attempt numbers handed to the pause callback, in order; these are not durations.
  std::vector<int> pauses;
  bool failed;
};

// An attempt that gives the answers in turn, counting the calls.
auto answersInTurn(const std::vector<common::Error>& answers, int& calls) {
  // Both captures are references, so the list and the counter must outlive the returned function.
  // The caller reads the counter after the loop.
  return [&answers, &calls] {
    // Stays on the last answer once the list is used up, so a single failure serves all ten tries.
    // The list must not be empty, as size() - 1 would wrap around.
    size_t i = std::min(size_t(calls), answers.size() - 1);
    ++calls;
    return answers[i];
  };
}

}  // namespace

TEST(RetryAttempts, StopsAtSuccessSettledOrTheLastTry) {
  const common::Error fail = common::newError("get /a: reset");
  const common::Error gone = common::newError("get /a: 404");
  const common::Error full = common::newError("write out/a: No space left on device");
  const AttemptCase cases[] = {
      {"first try", {common::Error()}, 1, {}, false},
      {"third try", {fail, fail, common::Error()}, 3, {1, 2}, false},
      {"settled counts as done", {fail, gone}, 2, {1}, false},
      {"every try fails, pause after the last too", {fail}, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
      {"hopeless ends at once, without a pause", {fail, full}, 2, {1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<int> pauses;
    // For the settled row: try 1 fails, pause 1, try 2 answers 404, which the first predicate
    // accepts, and the loop returns no error.
    common::Error err = tesk::retryAttempts(
        10,
        answersInTurn(c.answers, calls),
        [&](const common::Error& e) { return e == gone; }, [&](const common::Error& e) { return e == full; },
        [&](int n) { pauses.push_back(n); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(bool(err), c.failed);
    if (c.failed) {
      // The error returned is the one of the last try, not the first: the hopeless row must report
      // the full device and not the reset.
      EXPECT_EQ(err.text(), c.answers.back().text());
    }
  }
}

TEST(RetryPause, UnitFromTheSetting) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;  // nullptr: unset
    // Whole numbers from 0 to 60000 are taken as they are; 60001, a negative number, a fraction or
    // a suffix fall back to 1000 ms rather than being clamped.
    milliseconds unit;
  } cases[] = {{nullptr, milliseconds(1000)}, {"", milliseconds(1000)},      {"5", milliseconds(5)},
               {"0", milliseconds(0)},        {"60000", milliseconds(60000)}, {"60001", milliseconds(1000)},
               {"-1", milliseconds(1000)},    {"1.5", milliseconds(1000)},    {"2s", milliseconds(1000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("TESK_RETRY_UNIT_MS", c.value, 1);
    } else {
      unsetenv("TESK_RETRY_UNIT_MS");
    }
    EXPECT_EQ(tesk::retryPauseUnit(), c.unit);
  }
  // The environment outlives the test, so the variable is removed for those that follow.
  unsetenv("TESK_RETRY_UNIT_MS");
}

TEST(RetryPause, GrowsWithTheAttempt) {
  // attempt × 5..59 units: with a 1 ms unit the third attempt waits 15..177 ms.
  const auto start = std::chrono::steady_clock::now();
  tesk::growingRandomPause(3, std::chrono::milliseconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(15));
  // The factor of ten leaves room for a busy machine, yet a unit of one second would take at least
  // 15 s and fail.
  EXPECT_LT(took, std::chrono::milliseconds(177 * 10));  // not in a larger unit
}

TEST(RetryTransient, TriesAgainOnlyWhatMayPass) {
  const common::Error busy = common::newError("put /a: 503");
  const common::Error refused = common::newError("put /a: 403");
  const AttemptCase cases[] = {
      {"first try", {common::Error()}, 1, {}, false},
      {"third try", {busy, busy, common::Error()}, 3, {1, 2}, false},
      {"final refusal at once", {refused}, 1, {}, true},
      {"final refusal after a transient one", {busy, refused}, 2, {1}, true},
      {"every try busy, no pause after the last", {busy}, 4, {1, 2, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<int> pauses;
    // Four tries leave three gaps, hence pauses 1, 2, 3; the loop above pauses after its last
    // failure as well.
    common::Error err = tesk::retryTransient(
        4,
        answersInTurn(c.answers, calls),
        [&](const common::Error& e) { return e == busy; }, [&](int n) { pauses.push_back(n); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(bool(err), c.failed);
  }
}

TEST(RetryTransient, PausesDoubleWithAJitterBelowOneUnit) {
  using namespace std::chrono;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto t0 = steady_clock::now();
    tesk::doublingPause(attempt, milliseconds(20));
    const auto took = steady_clock::now() - t0;
    // The shift gives 20, 40 and 80 ms for attempts 1 to 3. Only the lower bound is checked, since
    // a sleep may overrun.
    EXPECT_GE(took, milliseconds(20 << (attempt - 1))) << attempt;
  }
}

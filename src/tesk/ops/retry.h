// Repeated attempts of one piece of work with a pause between them that
// grows with the attempt number, as the directory download uses them.
#pragma once

#include <chrono>
#include <functional>

#include "common/backoff.h"
#include "common/error.h"

namespace tesk {

// Runs attempt up to tries times and stops at the first success. An error
// for which settled is true ends the attempts as a success; one for which
// hopeless is true ends them at once as a failure, without a pause. After
// every other failure, the last one included, pause(attempt number from 1)
// runs. Returns the last error, or none.
common::Error retryAttempts(int tries, const std::function<common::Error()>& attempt,
                            const std::function<bool(const common::Error&)>& settled,
                            const std::function<bool(const common::Error&)>& hopeless,
                            const std::function<void(int)>& pause);

// Sleeps attempt × s units, s a fresh random whole number from 5 to 59; the
// unit is a second unless a test or an impatient user sets another.
void growingRandomPause(int attempt, std::chrono::milliseconds unit);

// Runs attempt up to tries times: after a failure for which again is true,
// and that was not the last attempt, pause(attempt number from 1) runs and
// a fresh attempt follows. Returns the last error, or none.
common::Error retryTransient(int tries, const std::function<common::Error()>& attempt,
                             const std::function<bool(const common::Error&)>& again,
                             const std::function<void(int)>& pause);

// The back-off of whole-file PUTs, as the client's safe requests use it.
using common::doublingPause;

// The unit of these pauses: TESK_RETRY_UNIT_MS (0 to 60000), else one second.
std::chrono::milliseconds retryPauseUnit();

}  // namespace tesk

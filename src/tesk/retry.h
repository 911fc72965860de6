// Repeated attempts of one piece of work with a pause between them that
// grows with the attempt number, as the directory download uses them.
#pragma once

#include <functional>

#include "common/error.h"

namespace tesk {

// Runs attempt up to tries times and stops at the first success. An error
// for which settled is true ends the attempts as a success. After every
// other failure, the last one included, pause(attempt number from 1) runs.
// Returns the last error, or none.
common::Error retryAttempts(int tries, const std::function<common::Error()>& attempt,
                            const std::function<bool(const common::Error&)>& settled,
                            const std::function<void(int)>& pause);

// Sleeps attempt × s tenths of a second, s a fresh random whole number from 1 to 5.
void growingRandomPause(int attempt);

}  // namespace tesk

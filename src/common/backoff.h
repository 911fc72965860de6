// The pause between attempts of a request that may succeed when sent again.
#pragma once

#include <chrono>

namespace common {

// Sleeps 2^(attempt - 1) units plus a random part of one unit, so that
// clients that failed together do not come back together.
void doublingPause(int attempt, std::chrono::milliseconds unit);

}  // namespace common

// The client's timed tasks (the recorder's clearance): their threads and
// the stop that ends them, kept out of nimbra.h so that its includers do
// not pull in threads and locks.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "nimbra/nimbra.h"

namespace nimbra {

struct Nimbra::TimedTasks {
  std::mutex mu;
  // Stops the tasks; stopped by Close().
  std::shared_ptr<common::StopToken> stop;
  std::vector<std::thread> workers;
};

}  // namespace nimbra

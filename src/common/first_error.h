// The first failure of work that several threads share: kept once, the
// others dropped, and a flag the workers test without a lock to stop early.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "common/error.h"

namespace common {

class FirstError {
 public:
  void set(Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!err_) err_ = std::move(err);
    failed_ = true;
  }
  bool failed() const { return failed_.load(); }
  // Once the workers are joined.
  Error get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  Error err_;
  std::atomic<bool> failed_{false};
};

}  // namespace common

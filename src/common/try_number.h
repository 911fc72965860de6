// Which try of a request the calling thread is making (1 for the first), so
// that the transport's debug lines can say so. Each loop that sends a
// request again holds a TryNumber for the try it makes; an inner loop's
// first try keeps the number of the outer one.
#pragma once

namespace common {

class TryNumber {
 public:
  explicit TryNumber(int n) : saved_(current_) {
    if (n > 1 || current_ == 0) current_ = n;
  }
  ~TryNumber() { current_ = saved_; }
  TryNumber(const TryNumber&) = delete;
  TryNumber& operator=(const TryNumber&) = delete;

  static int current() { return current_ > 0 ? current_ : 1; }

 private:
  static inline thread_local int current_ = 0;
  int saved_;
};

}  // namespace common

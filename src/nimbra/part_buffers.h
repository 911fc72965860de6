// The memory of parallel multipart uploads: a fixed number of part buffers,
// taken by the reading thread and given back once a part is acknowledged or
// dropped. Uploads of one run may share them, so that the bytes held stay
// bounded however many large files are in flight at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/channel.h"

namespace nimbra {

class PartBuffers : public std::enable_shared_from_this<PartBuffers> {
 public:
  // A buffer on loan; back to its pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      giveBack();
      owner_ = std::move(o.owner_);
      buf_ = std::move(o.buf_);
      return *this;
    }
    ~Lease() { giveBack(); }
    std::string& bytes() { return *buf_; }

   private:
    friend class PartBuffers;
    Lease(std::shared_ptr<PartBuffers> owner, std::unique_ptr<std::string> buf)
        : owner_(std::move(owner)), buf_(std::move(buf)) {}
    void giveBack() {
      if (owner_ && buf_) owner_->free_.send(std::move(buf_));
      owner_.reset();
    }
    std::shared_ptr<PartBuffers> owner_;
    std::unique_ptr<std::string> buf_;
  };

  // Buffers are allocated when first used; count is at least 1.
  static std::shared_ptr<PartBuffers> make(size_t count);

  // Blocks until a buffer is free.
  Lease take();
  size_t count() const { return count_; }

 private:
  explicit PartBuffers(size_t count) : count_(count), free_(count) {}
  size_t count_;
  common::Channel<std::unique_ptr<std::string>> free_;
};

}  // namespace nimbra

// One piece of a ranged download, and the in-order hand-over of fetched
// pieces from the fetching workers to the one writing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/error.h"

namespace partial {

class Chunk {
 public:
  explicit Chunk(int64_t index) : index_(index) {}

  int64_t index() const { return index_; }

  const std::string& Data() const { return buffer_; }
  void SetData(std::string data) { buffer_ = std::move(data); }
  std::string TakeData() { return std::move(buffer_); }
  const common::Error& Error() const { return err_; }
  void SetError(common::Error err) { err_ = std::move(err); }

 private:
  int64_t index_;
  common::Error err_;
  std::string buffer_;
};

std::shared_ptr<Chunk> NewChunk(int64_t index);

// Chunk k travels on queue k modulo works, and the k-th Read takes from
// that queue, so chunks come out in index order. The queues are rendezvous
// queues: a worker cannot run more than one chunk ahead of the reader.
class ChunksSorter {
 public:
  ChunksSorter(int64_t chunkCount, int64_t works);
  ChunksSorter(const ChunksSorter&) = delete;
  ChunksSorter& operator=(const ChunksSorter&) = delete;

  // Waits until the reader took the chunk; false when its queue was closed
  // first (the download was given up).
  bool Write(std::shared_ptr<Chunk> chunk);
  // The next chunk in index order; nullptr when there are no more.
  std::shared_ptr<Chunk> Read();
  // Closes queue i; an invalid number does nothing.
  void Close(int64_t i);
  // Closes every queue, releasing every waiting worker.
  void CloseAll();

 private:
  std::atomic<int64_t> readCount_{0};
  const int64_t chunkCount_;
  const int64_t works_;
  std::vector<std::unique_ptr<common::Channel<std::shared_ptr<Chunk>>>> chunks_;
};

std::unique_ptr<ChunksSorter> NewChunksSorter(int64_t chunkCount, int64_t works);

}  // namespace partial

// The ranged parallel downloader: fetches the part of an object that a local
// file still lacks, in fixed-size chunks through a caller's fetch function,
// and writes them strictly in order, so the file is always an exact prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace common {
class StopToken;
}  // namespace common

namespace partial {

class Chunk;
class ChunksSorter;

// Fetches bytes start..end, both inclusive, into *bytes. It comes empty,
// often with room already taken: buffers go from chunk to chunk, so a
// download touches fresh memory for only a few of them.
using ChunkDownFunc = std::function<common::Error(int64_t start, int64_t end, std::string* bytes)>;

// Fetch attempts per chunk.
inline constexpr int kChunkTries = 3;

class MultiPartialDownloader {
 public:
  MultiPartialDownloader(std::string filePath, int64_t finalSize, int64_t chunkSize, common::Writer* writer,
                         int works, ChunkDownFunc downFunc);

  // Resumes at the local file's length (or the size set); writes from the
  // calling thread only.
  // Returns the first error met, after every worker has ended.
  common::Error Download();

  int64_t localSize() const { return localSize_; }

  // Where fetching starts, when the caller knows it (a copy that the
  // download replaces starts at 0): the file is then not looked up.
  void SetLocalSize(int64_t size) {
    localSize_ = size;
    localSizeKnown_ = true;
  }

  // Errors for which permanent is true end a chunk's attempts at once (an
  // object that is gone stays gone).
  void SetPermanent(std::function<bool(const common::Error&)> permanent) { permanent_ = std::move(permanent); }

  // The run's stop: once stopped, the workers end after their current
  // attempt and Download returns the run's reason.
  void SetStop(std::shared_ptr<common::StopToken> stop) { runStop_ = std::move(stop); }

 private:
  // Fetches chunk index with its attempts.
  std::shared_ptr<Chunk> fetch(int64_t index, const common::StopToken& ended);
  // Hands a fetched chunk to the writer: its error, or its bytes.
  common::Error put(Chunk& chunk);
  std::string takeBuffer();
  void giveBack(std::string buffer);
  void work(ChunksSorter& sorter, int64_t w, int64_t chunkCount, const common::StopToken& ended);
  // The error of a download that the run's stop ended.
  common::Error stopped() const;

  std::string filePath_;
  int64_t finalSize_;
  int64_t localSize_ = 0;
  bool localSizeKnown_ = false;
  int64_t chunkSize_;
  common::Writer* writer_;  // not owned
  int works_;
  ChunkDownFunc downFunc_;
  std::function<bool(const common::Error&)> permanent_;
  std::shared_ptr<common::StopToken> runStop_;
  std::mutex spareMu_;
  std::vector<std::string> spare_;  // buffers written out, ready for reuse
};

std::unique_ptr<MultiPartialDownloader> NewMultiPartialDownloader(std::string filePath, int64_t finalSize,
                                                                  int64_t chunkSize, common::Writer* writer,
                                                                  int works, ChunkDownFunc downFunc);

}  // namespace partial

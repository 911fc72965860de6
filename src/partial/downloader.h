// The ranged parallel downloader: fetches the part of an object that a local
// file still lacks, in fixed-size chunks through a caller's fetch function,
// and writes them strictly in order, so the file is always an exact prefix.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"

namespace partial {

class ChunksSorter;

// Fetches bytes start..end, both inclusive.
using ChunkDownFunc = std::function<common::Result<std::string>(int64_t start, int64_t end)>;

// Fetch attempts per chunk.
inline constexpr int kChunkTries = 3;

class MultiPartialDownloader {
 public:
  MultiPartialDownloader(std::string filePath, int64_t finalSize, int64_t chunkSize, common::Writer* writer,
                         int works, ChunkDownFunc downFunc);

  // Resumes at the local file's length; writes from the calling thread only.
  // Returns the first error met, after every worker has ended.
  common::Error Download();

  int64_t localSize() const { return localSize_; }

 private:
  void work(ChunksSorter& sorter, int64_t w, int64_t chunkCount, const std::atomic<bool>& cancelled);

  std::string filePath_;
  int64_t finalSize_;
  int64_t localSize_ = 0;
  int64_t chunkSize_;
  common::Writer* writer_;  // not owned
  int works_;
  ChunkDownFunc downFunc_;
};

std::unique_ptr<MultiPartialDownloader> NewMultiPartialDownloader(std::string filePath, int64_t finalSize,
                                                                  int64_t chunkSize, common::Writer* writer,
                                                                  int works, ChunkDownFunc downFunc);

}  // namespace partial

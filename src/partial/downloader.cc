#include "partial/downloader.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "partial/chunk.h"

namespace partial {

MultiPartialDownloader::MultiPartialDownloader(std::string filePath, int64_t finalSize, int64_t chunkSize,
                                               common::Writer* writer, int works, ChunkDownFunc downFunc)
    : filePath_(std::move(filePath)),
      finalSize_(finalSize),
      chunkSize_(chunkSize),
      writer_(writer),
      works_(works < 1 ? 1 : works),
      downFunc_(std::move(downFunc)) {}

std::unique_ptr<MultiPartialDownloader> NewMultiPartialDownloader(std::string filePath, int64_t finalSize,
                                                                  int64_t chunkSize, common::Writer* writer,
                                                                  int works, ChunkDownFunc downFunc) {
  return std::make_unique<MultiPartialDownloader>(std::move(filePath), finalSize, chunkSize, writer, works,
                                                  std::move(downFunc));
}

void MultiPartialDownloader::work(ChunksSorter& sorter, int64_t w, int64_t chunkCount,
                                  const std::atomic<bool>& cancelled) {
  for (int64_t index = w; index < chunkCount; index += works_) {
    if (cancelled.load()) break;
    const int64_t start = localSize_ + index * chunkSize_;
    const int64_t end = start + std::min(chunkSize_, finalSize_ - start);
    auto chunk = NewChunk(index, start, end);
    common::Result<std::string> got;
    for (int attempt = 0; attempt < kChunkTries; ++attempt) {
      got = downFunc_(start, end - 1);
      // A range answered with the wrong length would put foreign bytes in
      // the file; it counts as a failed attempt. An empty answer is
      // reported as such by the writing side.
      if (!got.err && !got.value.empty() && int64_t(got.value.size()) != end - start) {
        got.err = common::newError("chunk buffer download but size is " + std::to_string(got.value.size()) +
                                   ", expected " + std::to_string(end - start));
        got.value.clear();
      }
      if (!got.err || cancelled.load()) break;
    }
    chunk->SetData(std::move(got.value));
    chunk->SetError(got.err);
    const bool failed = bool(got.err);
    if (!sorter.Write(std::move(chunk)) || failed) break;
  }
  sorter.Close(w);
}

common::Error MultiPartialDownloader::Download() {
  if (chunkSize_ <= 0) return common::newError("chunk size must be positive");
  if (finalSize_ < 0) return common::newError("object size is negative");
  auto st = common::statPath(filePath_);
  if (st.ok()) {
    localSize_ = st.value.size;
  } else if (!common::isNotExist(st.err)) {
    return st.err;
  }
  if (localSize_ > finalSize_) return common::newError("local file is larger than the remote object");

  const int64_t remaining = finalSize_ - localSize_;
  const int64_t chunkCount = remaining / chunkSize_ + (remaining % chunkSize_ != 0 ? 1 : 0);
  if (chunkCount == 0) return {};

  ChunksSorter sorter(chunkCount, works_);
  std::atomic<bool> cancelled{false};
  std::vector<std::thread> workers;
  // Every way out stops the workers first: none is left blocked on a hand-over.
  struct Join {
    ChunksSorter& sorter;
    std::atomic<bool>& cancelled;
    std::vector<std::thread>& workers;
    ~Join() {
      cancelled.store(true);
      sorter.CloseAll();
      for (auto& t : workers) t.join();
    }
  } join{sorter, cancelled, workers};

  const int64_t started = std::min<int64_t>(works_, chunkCount);
  workers.reserve(size_t(started));
  for (int64_t w = 0; w < started; ++w) {
    workers.emplace_back([this, &sorter, w, chunkCount, &cancelled] { work(sorter, w, chunkCount, cancelled); });
  }

  for (int64_t taken = 0;; ++taken) {
    std::shared_ptr<Chunk> chunk = sorter.Read();
    if (!chunk) {
      // Every chunk must have come through; anything else is a lost piece.
      if (taken != chunkCount) return common::newError("download ended before its last chunk");
      return {};
    }
    if (chunk->Error()) return chunk->Error();
    if (chunk->Data().empty()) return common::newError("chunk buffer download but size is 0");
    if (common::Error err = writer_->write(chunk->Data().data(), chunk->Data().size())) return err;
  }
}

}  // namespace partial

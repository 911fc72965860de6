#include "partial/downloader.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "common/try_number.h"
#include "common/stop.h"
#include "partial/chunk.h"

namespace partial {

constexpr size_t kWriteSlice = 256 * 1024;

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

std::string MultiPartialDownloader::takeBuffer() {
  std::lock_guard<std::mutex> lk(spareMu_);
  if (spare_.empty()) return {};
  std::string b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void MultiPartialDownloader::giveBack(std::string buffer) {
  buffer.clear();
  std::lock_guard<std::mutex> lk(spareMu_);
  spare_.push_back(std::move(buffer));
}

std::shared_ptr<Chunk> MultiPartialDownloader::fetch(int64_t index, const common::StopToken& ended) {
  const int64_t start = localSize_ + index * chunkSize_;
  const int64_t end = start + std::min(chunkSize_, finalSize_ - start);
  auto chunk = NewChunk(index);
  std::string bytes = takeBuffer();
  common::Error err;
  for (int attempt = 0; attempt < kChunkTries; ++attempt) {
    const common::TryNumber tryNumber(attempt + 1);
    bytes.clear();
    err = downFunc_(start, end - 1, &bytes);
    // A range answered with the wrong length would put foreign bytes in
    // the file; it counts as a failed attempt. An empty answer is
    // reported as such by the writing side.
    if (!err && !bytes.empty() && int64_t(bytes.size()) != end - start) {
      err = common::newError("chunk buffer download but size is " + std::to_string(bytes.size()) + ", expected " +
                             std::to_string(end - start));
    }
    if (!err || ended.stopped() || (permanent_ && permanent_(err))) break;
  }
  if (err) bytes.clear();
  chunk->SetData(std::move(bytes));
  chunk->SetError(err);
  return chunk;
}

void MultiPartialDownloader::work(ChunksSorter& sorter, int64_t w, int64_t chunkCount,
                                  const common::StopToken& ended) {
  for (int64_t index = w; index < chunkCount; index += works_) {
    if (ended.stopped()) break;
    auto chunk = fetch(index, ended);
    const bool failed = bool(chunk->Error());
    if (!sorter.Write(std::move(chunk)) || failed) break;
  }
  sorter.Close(w);
}

common::Error MultiPartialDownloader::put(Chunk& chunk) {
  if (chunk.Error()) return chunk.Error();
  if (chunk.Data().empty()) return common::newError("chunk buffer download but size is 0");
  // Written in slices: single writes of many megabytes into the page cache
  // are much slower here than the same bytes in pieces, and a bar moves
  // smoothly.
  const std::string& data = chunk.Data();
  common::Error err;
  for (size_t at = 0; at < data.size() && !err; at += kWriteSlice) {
    err = writer_->write(data.data() + at, std::min(kWriteSlice, data.size() - at));
  }
  giveBack(chunk.TakeData());
  return err;
}

common::Error MultiPartialDownloader::Download() {
  if (chunkSize_ <= 0) return common::newError("chunk size must be positive");
  if (finalSize_ < 0) return common::newError("object size is negative");
  if (!localSizeKnown_) {
    auto st = common::statPath(filePath_);
    if (st.ok()) {
      localSize_ = st.value.size;
    } else if (!common::isNotExist(st.err)) {
      return st.err;
    }
  }
  if (localSize_ > finalSize_) return common::newError(filePath_ + ": local file is larger than the remote object");

  const int64_t remaining = finalSize_ - localSize_;
  const int64_t chunkCount = remaining / chunkSize_ + (remaining % chunkSize_ != 0 ? 1 : 0);
  if (chunkCount == 0) return {};

  // The download's own end, which the run's stop also brings: shared, as
  // the run's wake-up may run after the download returned.
  auto ended = std::make_shared<common::StopToken>();
  const common::StopCallback link = runStop_ ? runStop_->onStop([ended] { ended->stop(); }) : common::StopCallback();
  if (ended->stopped()) return stopped();

  if (works_ == 1) {
    // One worker fetches in the calling thread itself, so the caller's
    // connection is reused from file to file of a directory download.
    for (int64_t index = 0; index < chunkCount; ++index) {
      if (common::Error err = put(*fetch(index, *ended))) return ended->stopped() ? stopped() : err;
      if (ended->stopped()) return stopped();
    }
    return {};
  }

  ChunksSorter sorter(chunkCount, works_);
  std::vector<std::thread> workers;
  // Every way out stops the workers first: none is left blocked on a hand-over.
  struct Join {
    ChunksSorter& sorter;
    common::StopToken& ended;
    std::vector<std::thread>& workers;
    ~Join() {
      ended.stop();
      sorter.CloseAll();
      for (auto& t : workers) t.join();
    }
  } join{sorter, *ended, workers};

  const int64_t started = std::min<int64_t>(works_, chunkCount);
  workers.reserve(size_t(started));
  for (int64_t w = 0; w < started; ++w) {
    // Range workers of this one file, joined before Download returns: each
    // fetches every works_-th chunk on a connection of its own.
    workers.emplace_back([this, &sorter, w, chunkCount, &ended = *ended] { work(sorter, w, chunkCount, ended); });
  }

  for (int64_t taken = 0;; ++taken) {
    if (ended->stopped()) return stopped();
    std::shared_ptr<Chunk> chunk = sorter.Read();
    if (!chunk) {
      // Workers that saw the stop end before their last chunk.
      if (ended->stopped()) return stopped();
      // Every chunk must have come through; anything else is a lost piece.
      if (taken != chunkCount) return common::newError("download ended before its last chunk");
      return {};
    }
    if (common::Error err = put(*chunk)) return ended->stopped() ? stopped() : err;
  }
}

common::Error MultiPartialDownloader::stopped() const {
  common::Error why = runStop_ ? runStop_->reason() : common::Error();
  return why ? why : common::newError("download stopped");
}

}  // namespace partial

/*
 * Matches fetched chunks to reads without sorting or buffering. Write picks a queue from the
 * chunk's index and Read picks one from its own call counter; both use the same modulo, so they
 * meet on the same queue. Closing a queue is what ends a wait early.
 */
#include "partial/chunk.h"

namespace partial {

std::shared_ptr<Chunk> NewChunk(int64_t index) {
  return std::make_shared<Chunk>(index);
}

ChunksSorter::ChunksSorter(int64_t chunkCount, int64_t works)
    : chunkCount_(chunkCount < 0 ? 0 : chunkCount), works_(works < 1 ? 1 : works) {
  chunks_.reserve(size_t(works_));
  for (int64_t i = 0; i < works_; ++i) {
    chunks_.push_back(std::make_unique<common::Channel<std::shared_ptr<Chunk>>>(0));
  }
}

bool ChunksSorter::Write(std::shared_ptr<Chunk> chunk) {
  // Computed before the chunk is moved into send, since the pointer is empty after the move.
  const int64_t q = chunk->index() % works_;
  return chunks_[size_t(q)]->send(std::move(chunk));
}

std::shared_ptr<Chunk> ChunksSorter::Read() {
  if (chunkCount_ == 0) return nullptr;
  // With 5 chunks and 2 works, calls 1 to 5 take from queues 0, 1, 0, 1, 0 and call 6 returns null
  // without touching a queue.
  const int64_t n = readCount_.fetch_add(1) + 1;
  if (n > chunkCount_) return nullptr;
  auto got = chunks_[size_t((n - 1) % works_)]->recv();
  if (!got) return nullptr;
  return std::move(*got);
}

void ChunksSorter::Close(int64_t i) {
  if (i < 0 || i >= works_) return;
  chunks_[size_t(i)]->close();
}

void ChunksSorter::CloseAll() {
  for (auto& q : chunks_) q->close();
}

std::unique_ptr<ChunksSorter> NewChunksSorter(int64_t chunkCount, int64_t works) {
  return std::make_unique<ChunksSorter>(chunkCount, works);
}

}  // namespace partial

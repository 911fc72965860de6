// One range of an object fetched into memory for the ranged downloader, as
// get and cat fetch them, and the sizes that decide how an object is cut.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "nimbra/fileinfo.h"

namespace nimbra {
class Nimbra;
}  // namespace nimbra

namespace tesk {

class ArrivalMeter;

namespace ops {

inline constexpr int64_t kRangeChunkSize = 10 * 1024 * 1024;
// From this size on a single object is fetched by several range workers.
inline constexpr int64_t kParallelRangesFrom = 100 * 1024 * 1024;

// The range workers for one object of that size: workers from
// kParallelRangesFrom on, else one.
inline int rangeWorkers(int64_t size, int workers) { return size < kParallelRangesFrom ? 1 : workers; }

// Bytes start..end (both inclusive) of the object at path into *bytes: room
// for exactly the range is taken at once, and an answer longer than the
// range is refused as it arrives instead of growing the buffer. meter (may
// be null) counts the bytes as they arrive; an attempt that fails or comes
// short takes them back. The answer's information (its digest) comes back.
common::Result<nimbra::FileInfo> fetchRange(nimbra::Nimbra& client, const std::string& path, int64_t start,
                                            int64_t end, std::string* bytes, ArrivalMeter* meter);

// An MD5 as answers and object information carry it: 32 hexadecimal digits.
bool isMd5Hex(const std::string& s);

}  // namespace ops

}  // namespace tesk

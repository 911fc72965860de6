/*
 * Fetches one byte range of an object into the caller's string. fetchRange sends the Range request
 * with a RangeBuffer as its sink, which bounds the string and feeds the meter as data arrives; a
 * failed or incomplete attempt is then taken off the meter.
 */
#include "tesk/ops/range_fetch.h"

#include "common/ascii.h"
#include "common/io.h"
#include "nimbra/nimbra.h"
#include "tesk/display/progress.h"

namespace tesk::ops {

namespace {

class RangeBuffer : public common::Writer {
 public:
  RangeBuffer(std::string* data, size_t limit, ArrivalMeter* meter) : data_(data), limit_(limit), meter_(meter) {
    data_->reserve(limit);
  }
  common::Error write(const char* buf, size_t n) override {
    // Tested before appending, so a refused piece changes neither the string nor the meter.
    if (n > limit_ - data_->size()) return common::newError("answer is longer than the requested range");
    data_->append(buf, n);
    if (meter_) meter_->add(int64_t(n));
    return {};
  }

 private:
  std::string* data_;
  size_t limit_;
  ArrivalMeter* meter_;
};

}  // namespace

bool isMd5Hex(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (common::hexDigitValue(c) < 0) return false;
  }
  return true;
}

common::Result<nimbra::FileInfo> fetchRange(nimbra::Nimbra& client, const std::string& path, int64_t start,
                                            int64_t end, std::string* bytes, ArrivalMeter* meter) {
  // Both ends count, so 0 to 9 allows 10 bytes; *bytes must come in empty, since its whole size is
  // measured.
  RangeBuffer buffer(bytes, size_t(end - start + 1), meter);
  nimbra::GetObjectConfig c;
  c.Path = path;
  c.writer = &buffer;
  c.headers = nimbra::Headers{{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)}};
  auto got = client.Get(c);
  // An attempt the downloader does not keep: its bytes are not the file's.
  if (meter && (got.err || int64_t(bytes->size()) != end - start + 1)) meter->add(-int64_t(bytes->size()));
  return got;
}

}  // namespace tesk::ops

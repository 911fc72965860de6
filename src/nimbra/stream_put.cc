// The upload of a stream of unknown length: one PUT when it fits in its
// first part, otherwise a multipart upload fed part by part as it is read.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "common/ascii.h"
#include "common/first_error.h"
#include "common/io.h"
#include "common/pool.h"
#include "nimbra/detail.h"
#include "nimbra/md5.h"
#include "nimbra/nimbra.h"
#include "nimbra/part_buffers.h"
#include "nimbra/part_reader.h"

namespace nimbra {

namespace {

// Reads up to size bytes into bytes, fewer only at the stream's end.
common::Error fillPart(common::Reader& r, std::string& bytes, int64_t size) {
  bytes.resize(size_t(size));
  size_t got = 0;
  while (got < bytes.size()) {
    size_t n = 0;
    if (common::Error err = r.read(bytes.data() + got, bytes.size() - got, &n)) {
      bytes.resize(got);
      return err;
    }
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return {};
}

// One part on its way from the reading thread to a sending worker.
struct StreamPart {
  int id = 0;
  PartBuffers::Lease buf;
};

}  // namespace

common::Error Nimbra::PutStream(PutStreamConfig& c) {
  if (!c.Reader) return errorOperation("put " + c.Path, common::newError("no stream to read"));
  const int64_t partSize = c.PartSize > 0 ? c.PartSize : kDefaultPartSize;
  const int workers = std::max(1, c.Workers);
  std::shared_ptr<PartBuffers> buffers =
      c.Buffers && c.Buffers->count() >= 2 ? c.Buffers : PartBuffers::make(size_t(workers) + 1);
  const auto again = [&c](const common::Error& err, int attempt) {
    return !err.as<RequestError>() && c.Again && c.Again(err, attempt);
  };
  const auto readFailure = [](int id, const common::Error& err) {
    return errorOperation("read part " + std::to_string(id), err);
  };

  // Whether the stream ends within its first part is known only once a
  // second read finds nothing more.
  PartBuffers::Lease first = buffers->take();
  if (common::Error err = fillPart(*c.Reader, first.bytes(), partSize)) return readFailure(0, err);
  PartBuffers::Lease second;
  bool whole = int64_t(first.bytes().size()) < partSize;
  if (!whole) {
    second = buffers->take();
    if (common::Error err = fillPart(*c.Reader, second.bytes(), partSize)) return readFailure(1, err);
    whole = second.bytes().empty();
  }

  Md5Stream md5;
  if (whole) {
    const std::string& bytes = first.bytes();
    Headers h = c.headers.value_or(Headers{});
    h["Content-Length"] = std::to_string(bytes.size());
    if (c.UseMD5) {
      md5.update(bytes.data(), bytes.size());
      h["Content-MD5"] = md5.hexDigest();
    }
    for (int attempt = 1;; ++attempt) {
      SpanReader body(bytes.data(), bytes.size());
      PutObjectConfig pc;
      pc.Path = c.Path;
      pc.Reader = &body;
      pc.headers = h;
      common::Error err = blocks().put(pc);
      if (!err) {
        if (c.OnPart) c.OnPart(int64_t(bytes.size()));
        return {};
      }
      if (!again(err, attempt)) return err;
    }
  }

  InitMultipartUploadConfig ic;
  ic.Path = c.Path;
  ic.PartSize = partSize;
  if (c.headers) {
    if (auto it = c.headers->find("Content-Type"); it != c.headers->end()) ic.ContentType = it->second;
  }
  auto init = InitMultipartUpload(ic);
  if (init.err) return init.err;
  const InitMultipartUploadResult& upload = init.value;

  common::FirstError failure;
  auto fail = [&failure](common::Error err) { failure.set(std::move(err)); };
  common::WorkerPool<StreamPart> pool(size_t(workers), [&](StreamPart& part) {
    if (failure.failed()) return true;  // drains the queue; the lease goes back
    const std::string& bytes = part.buf.bytes();
    for (int attempt = 1;; ++attempt) {
      SpanReader body(bytes.data(), bytes.size());
      UploadPartConfig pc;
      pc.Reader = &body;
      pc.PartSize = int64_t(bytes.size());
      pc.PartID = part.id;
      common::Error err = UploadPart(upload, pc);
      if (!err) {
        if (c.OnPart) c.OnPart(pc.PartSize);
        return true;
      }
      if (failure.failed() || !again(err, attempt)) {
        fail(err);
        return true;
      }
    }
  });

  // Each part is in the digest before it goes: parts are read in order.
  int64_t total = 0;
  auto submit = [&](int id, PartBuffers::Lease buf) {
    total += int64_t(buf.bytes().size());
    if (c.UseMD5) md5.update(buf.bytes().data(), buf.bytes().size());
    if (!pool.submit(StreamPart{id, std::move(buf)})) fail(common::newError("upload stopped"));
  };
  submit(0, std::move(first));
  submit(1, std::move(second));
  for (int id = 2; !failure.failed(); ++id) {
    PartBuffers::Lease buf = buffers->take();
    if (failure.failed()) break;
    if (common::Error err = fillPart(*c.Reader, buf.bytes(), partSize)) {
      fail(readFailure(id, err));
      break;
    }
    if (buf.bytes().empty()) break;
    if (id >= kMaxPartNum) {
      fail(errorOperation("upload multipart",
                          common::newError("the stream is longer than " + std::to_string(kMaxPartNum) +
                                           " parts of " + std::to_string(partSize) + " bytes")));
      break;
    }
    submit(id, std::move(buf));
  }
  pool.close();
  pool.join();
  if (failure.failed()) return failure.get();

  CompleteMultipartUploadConfig cc{c.UseMD5 ? md5.hexDigest() : std::string()};
  for (int attempt = 1;; ++attempt) {
    common::Error err = CompleteMultipartUpload(upload, &cc);
    if (!err) return {};
    if (attempt > 1 && !isTransientFailure(err)) {
      // A completion lost on the way may have been carried out all the
      // same, and the service refuses the next one: the object tells.
      auto info = GetInfo(c.Path);
      const bool done = !info.err && !info.value.IsDir && info.value.Size == total &&
                        (cc.Md5.empty() || common::asciiLower(info.value.MD5) == cc.Md5);
      return done ? common::Error() : err;
    }
    if (!isTransientFailure(err) || !again(err, attempt)) return err;
  }
}

}  // namespace nimbra

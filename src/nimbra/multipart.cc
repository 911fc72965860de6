// Resumable multipart upload: the stage requests, the part loop with its
// retries, resume records and their daily clearance.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/first_error.h"
#include "common/io.h"
#include "common/pool.h"
#include "common/try_number.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/json_member.h"
#include "nimbra/md5.h"
#include "nimbra/nimbra.h"
#include "nimbra/part_reader.h"
#include "nimbra/timed_tasks.h"

namespace nimbra {

namespace {

constexpr auto kRecordLifetime = std::chrono::hours(24);
constexpr auto kClearancePeriod = std::chrono::seconds(86400);
// The bytes of one read of the whole-file digest.
constexpr size_t kDigestChunk = 256 * 1024;

Time nowTime() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Digits below a microsecond are dropped, so 1999 ns becomes 1 us. Records are both written and
// checked through this function, so an untouched file compares equal.
Time fileModTime(const common::FileStat& info) {
  return Time{std::chrono::microseconds(info.mtime_ns / 1000)};
}

std::string headerOf(const Response& resp, const char* name) { return headerGet(resp.Headers, name); }

// Signed decimal, the whole text, an optional sign included.
bool parseInt64(const std::string& s, int64_t* out) {
  std::string_view v = s;
  // from_chars accepts a leading minus but no plus, so one plus is taken off by hand.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == '+') return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  // Both tests are needed: for 12x from_chars succeeds with 12 but stops at the x, short of the
  // end. A value too large for 64 bits shows up in ec.
  return ec == std::errc() && p == v.data() + v.size();
}

// Reads and closes a response body.
Result<std::string> readBody(Response& resp) { return readAnswer(resp); }

// An object answer with an array member whose elements decode by fill.
template <class T, class F>
Result<std::vector<T>> decodeList(const std::string& body, const char* what, const char* key, F fill) {
  const JSONDecoder d(what);
  nlohmann::json j;
  if (auto err = parseJSON(body, what, &j)) return {{}, err};
  if (auto err = d.object(j)) return {{}, err};
  const nlohmann::json* items = nullptr;
  if (auto err = d.array(j, key, &items)) return {{}, err};
  std::vector<T> out;
  // No error and no array counts as an empty list.
  if (!items) return {std::move(out), {}};
  for (const auto& e : *items) {
    T item;
    // A null element keeps its place in the list as a default T, while an element of any other
    // kind than an object fails the whole list.
    if (!e.is_null()) {
      if (!e.is_object()) return {{}, d.mismatch(key, "an object", e)};
      if (auto err = fill(d, e, item)) return {{}, err};
    }
    out.push_back(std::move(item));
  }
  return {std::move(out), {}};
}

}  // namespace

// decodeList walks the array and the lambda fills one element, stopping at its first bad member.
// That error fails the whole list, so no partly decoded result is returned.
Result<ListMultipartUploadResult> decodeMultipartUploads(const std::string& body) {
  auto files = decodeList<MultipartUploadFile>(
      body, "multipart upload list", "files", [](const JSONDecoder& d, const nlohmann::json& f, MultipartUploadFile& m) {
        if (auto err = d.member(f, "key", &m.Key)) return err;
        if (auto err = d.member(f, "uuid", &m.UUID)) return err;
        if (auto err = d.member(f, "completed", &m.Completed)) return err;
        return d.member(f, "created_at", &m.CreatedAt);
      });
  return {{std::move(files.value)}, files.err};
}

Result<ListUploadedPartsResult> decodeUploadedParts(const std::string& body) {
  auto parts = decodeList<MultipartUploadedPart>(
      body, "multipart part list", "parts", [](const JSONDecoder& d, const nlohmann::json& p, MultipartUploadedPart& m) {
        if (auto err = d.member(p, "etag", &m.Etag)) return err;
        if (auto err = d.member(p, "size", &m.Size)) return err;
        return d.member(p, "id", &m.Id);
      });
  return {{std::move(parts.value)}, parts.err};
}

Result<std::vector<DisorderPart>> decodeResumeParts(const std::string& body) {
  return decodeList<DisorderPart>(body, "resume information", "parts",
                                  [](const JSONDecoder& d, const nlohmann::json& p, DisorderPart& m) {
                                    if (auto err = d.member(p, "id", &m.ID)) return err;
                                    if (auto err = d.member(p, "size", &m.Size)) return err;
                                    if (auto err = d.member(p, "last_modified", &m.LastModified)) return err;
                                    return d.member(p, "etag", &m.Etag);
                                  });
}

// A size of zero or less selects the default. Any other size must be a multiple of kMinPartSize,
// which is also the lower bound.
Result<PartInfo> getPartInfo(int64_t partSize, int64_t fileSize) {
  if (partSize <= 0) partSize = kDefaultPartSize;
  if (partSize < kMinPartSize)
    return {{}, common::newError("The minimum of part size is " + std::to_string(kMinPartSize))};
  if (partSize % kMinPartSize != 0)
    return {{}, common::newError("The part size is a multiple of " + std::to_string(kMinPartSize))};
  // Rounded up so that a short last part counts: 10 bytes in parts of 4 give (10 + 3) / 4 = 3, and
  // 8 bytes give 11 / 4 = 2. An empty file has 0 parts.
  const int64_t count = (fileSize + partSize - 1) / partSize;
  if (count > kMaxPartNum)
    return {{}, common::newError("The maximum part number is  " + std::to_string(kMaxPartNum))};
  return {{partSize, count}, {}};
}

// Guards the reuse of a stored UploadID: parts of a changed file must not be joined to parts sent
// from its earlier content. Any difference in modification time counts, a move to an older time
// included.
bool isRecordExpired(const common::FileStat& info, const BreakPointConfig& record) {
  if (fileModTime(info) != record.FileModTime) return true;
  if (record.LastTime + kRecordLifetime < nowTime()) return true;
  return info.size != record.FileSize;
}

Result<InitMultipartUploadResult> Nimbra::InitMultipartUpload(const InitMultipartUploadConfig& c) {
  auto pi = getPartInfo(c.PartSize, c.ContentLength);
  if (pi.err) return {{}, errorOperation("init multipart", pi.err)};
  Headers h{
      {"X-Nimbra-Multi-Stage", "initiate"},
      {"X-Nimbra-Multi-Type", c.ContentType},
      {"X-Nimbra-Multi-Part-Size", std::to_string(pi.value.partSize)},
  };
  if (c.ContentLength > 0) h["X-Nimbra-Multi-Length"] = std::to_string(c.ContentLength);
  if (!c.OrderUpload) h["X-Nimbra-Multi-Disorder"] = "true";
  RESTRequestConfig rc;
  rc.Method = "PUT";
  rc.Uri = c.Path;
  rc.headers = std::move(h);
  rc.CloseBody = true;
  auto r = blocks().safely([&] { return blocks().doRESTRequest(rc); });
  if (r.err) return {{}, errorOperation("init multipart", r.err)};
  InitMultipartUploadResult res;
  res.UploadID = headerOf(*r.value, "X-Nimbra-Multi-Uuid");
  res.Path = c.Path;
  res.PartSize = pi.value.partSize;
  return {res, {}};
}

// Makes a single attempt. Retries belong to the callers, which must supply a Reader standing at
// the first byte of the part each time.
common::Error Nimbra::UploadPart(const InitMultipartUploadResult& upload, const UploadPartConfig& c) {
  RESTRequestConfig rc;
  rc.Method = "PUT";
  rc.Uri = upload.Path;
  // Content-Length is stated because bodyLength cannot measure every reader used here: for a
  // SpanReader it returns -1.
  rc.headers = Headers{
      {"X-Nimbra-Multi-Stage", "upload"},
      {"X-Nimbra-Multi-Uuid", upload.UploadID},
      {"X-Nimbra-Part-Id", std::to_string(c.PartID)},
      {"Content-Length", std::to_string(c.PartSize)},
  };
  rc.CloseBody = true;
  rc.HTTPBody = c.Reader;
  auto r = blocks().doRESTRequest(rc);
  if (r.err) return errorOperation("upload multipart", r.err);
  return {};
}

common::Error Nimbra::CompleteMultipartUpload(const InitMultipartUploadResult& upload,
                                              const CompleteMultipartUploadConfig* c) {
  Headers h{
      {"X-Nimbra-Multi-Stage", "complete"},
      {"X-Nimbra-Multi-Uuid", upload.UploadID},
  };
  // A null c and an empty Md5 have the same effect: the request carries no digest.
  if (c && !c->Md5.empty()) h["X-Nimbra-Multi-Md5"] = c->Md5;
  RESTRequestConfig rc;
  rc.Method = "PUT";
  rc.Uri = upload.Path;
  rc.headers = std::move(h);
  rc.CloseBody = true;
  auto r = blocks().doRESTRequest(rc);
  if (r.err) return errorOperation("complete multipart", r.err);
  return {};
}

Result<ListMultipartUploadResult> Nimbra::ListMultipartUploads(const ListMultipartConfig& c) {
  Headers h{{"X-Nimbra-List-Type", "multi"}};
  if (!c.Prefix.empty()) h["X-Nimbra-List-Prefix"] = base64ToStr(c.Prefix);
  // A limit of zero or less is not sent, which leaves the number of entries to the service.
  if (c.Limit > 0) h["X-Nimbra-List-Limit"] = std::to_string(c.Limit);
  RESTRequestConfig rc;
  rc.Method = "GET";
  rc.Uri = "/";
  rc.headers = std::move(h);
  auto r = blocks().doRESTRequest(rc);
  if (r.err) return {{}, errorOperation("list multipart", r.err)};
  auto body = readBody(*r.value);
  if (body.err) return {{}, errorOperation("list multipart read body", body.err)};
  auto res = decodeMultipartUploads(body.value);
  if (res.err) return {{}, errorOperation("list multipart read body", res.err)};
  return res;
}

Result<ListUploadedPartsResult> Nimbra::ListMultipartParts(const InitMultipartUploadResult& upload,
                                                           const ListMultipartPartsConfig& c) {
  Headers h{{"X-Nimbra-Multi-Uuid", upload.UploadID}};
  if (c.BeginID > 0) h["X-Nimbra-Part-Id"] = std::to_string(c.BeginID);
  RESTRequestConfig rc;
  rc.Method = "GET";
  rc.Uri = upload.Path;
  rc.headers = std::move(h);
  auto r = blocks().doRESTRequest(rc);
  if (r.err) return {{}, errorOperation("list multipart parts", r.err)};
  auto body = readBody(*r.value);
  if (body.err) return {{}, errorOperation("list multipart parts read body", body.err)};
  auto res = decodeUploadedParts(body.value);
  if (res.err) return {{}, errorOperation("list multipart parts read body", res.err)};
  return res;
}

namespace {

// The largest part size for which every position of every part (id × size,
// ids below kMaxPartNum) fits.
constexpr int64_t kMaxPartSize = INT64_MAX / kMaxPartNum;

// What an answer says of sizes and ids, refused before any arithmetic when
// it lies outside what an upload can have.
common::Error checkResumeRanges(const ResumeProcessResult& r) {
  auto outside = [](const std::string& what, int64_t v) {
    return common::newError("resume information: " + what + " " + std::to_string(v) + " is out of range");
  };
  if (r.NextPartSize < 0 || r.NextPartSize > kMaxPartSize) return outside("part size", r.NextPartSize);
  if (r.NextPartID < 0 || r.NextPartID > kMaxPartNum) return outside("next part id", r.NextPartID);
  for (const auto& p : r.Parts) {
    if (p.ID < 0 || p.ID >= kMaxPartNum) return outside("part id", p.ID);
    if (p.Size < 0 || p.Size > kMaxPartSize) return outside("part size", p.Size);
  }
  return {};
}

}  // namespace

Result<ResumeProcessResult> Nimbra::GetResumeProcess(const std::string& path) {
  RESTRequestConfig rc;
  rc.Method = "GET";
  rc.Uri = path;
  rc.headers = Headers{{"X-Nimbra-Multi-Info", "true"}};
  auto r = blocks().doRESTRequest(rc);
  if (r.err) return {{}, errorOperation("get " + path, r.err)};
  Response& resp = *r.value;
  ResumeProcessResult res;
  res.Path = path;
  const std::string sizeStr = headerOf(resp, "X-Nimbra-Next-Part-Size");
  const std::string idStr = headerOf(resp, "X-Nimbra-Next-Part-Id");
  if (!sizeStr.empty() && !parseInt64(sizeStr, &res.NextPartSize)) {
    resp.body->close();
    return {
        {},
        errorOperation("GetResumeProcess parse partSizeStr " + sizeStr, common::newError("invalid syntax"))};
  }
  if (!idStr.empty() && !parseInt64(idStr, &res.NextPartID)) {
    resp.body->close();
    return {{},
            errorOperation("GetResumeProcess parse partIDStr " + idStr, common::newError("invalid syntax"))};
  }
  res.UploadID = headerOf(resp, "X-Nimbra-Multi-Uuid");
  auto body = readBody(resp);
  if (body.err) return {{}, body.err};
  if (!body.value.empty()) {
    auto parts = decodeResumeParts(body.value);
    if (parts.err) return {{}, parts.err};
    res.Parts = std::move(parts.value);
  }
  if (common::Error err = checkResumeRanges(res)) return {{}, err};
  return {std::move(res), {}};
}

common::Error detail::Blocks::resumePut(PutObjectConfig& c) {
  auto* file = dynamic_cast<common::File*>(c.Reader);
  if (!file) return common::newError("type assertion failed");
  auto st = file->stat();
  if (st.err) return errorOperation("get file info failed", st.err);
  const common::FileStat& info = st.value;
  if (info.size < kMinResumePutFileSize) return put(c);

  if (c.ResumePartSize == 0) c.ResumePartSize = kDefaultPartSize;
  if (!c.headers) c.headers = Headers{};
  if (c.ResumeWorkers > 0) return parallelResumePut(c, *file, info);

  std::optional<BreakPointConfig> stored;
  if (n_.recorder_) stored = n_.recorder_->Get(c.Path);

  BreakPointConfig record;
  // A record without a usable part size cannot say where to continue.
  if (!stored || stored->PartSize <= 0 || stored->PartSize > kMaxPartSize || isRecordExpired(info, *stored)) {
    InitMultipartUploadConfig ic;
    ic.Path = c.Path;
    ic.PartSize = c.ResumePartSize;
    ic.ContentLength = info.size;
    if (auto it = c.headers->find("Content-Type"); it != c.headers->end()) ic.ContentType = it->second;
    ic.OrderUpload = true;
    auto init = n_.InitMultipartUpload(ic);
    if (init.err) return init.err;
    record.UploadID = init.value.UploadID;
    record.PartSize = init.value.PartSize;
    if (n_.recorder_) n_.recorder_->Set(c.Path, record);
  } else {
    record = *stored;
  }

  // Counted with the part size in force for this upload, so that positions
  // and count always agree.
  const int64_t count = (info.size + record.PartSize - 1) / record.PartSize;
  if (count - 1 >= record.PartID) {
    if (common::Error err = resumeUploadPart(c, record, *file, info)) return err;
  }

  std::string digest;
  if (c.UseMD5) {
    if (!file->seek(0, 0, nullptr)) {
      auto m = md5File(*file);
      if (!m.err) digest = m.value;
    }
  }

  InitMultipartUploadResult upload{record.UploadID, c.Path, record.PartSize};
  CompleteMultipartUploadConfig cc{digest};
  if (common::Error err = n_.CompleteMultipartUpload(upload, &cc)) {
    record.PartID += 1;
    if (n_.recorder_) n_.recorder_->Set(c.Path, record);
    return err;
  }
  if (n_.recorder_) n_.recorder_->Delete(c.Path);
  return {};
}

// Sends the parts from record.PartID to the last in order. The caller's record is updated in
// place, so that PartID names the first part not yet sent. When a part fails for good, the record
// is stored with the file's size and time, which isRecordExpired compares on the next run.
common::Error detail::Blocks::resumeUploadPart(PutObjectConfig& c, BreakPointConfig& record, common::File& file,
                                               const common::FileStat& info) {
  const int64_t count = (info.size + record.PartSize - 1) / record.PartSize;
  int64_t i = record.PartID;
  // Ids start at 0: with parts of 4 bytes, part 2 begins at byte 8.
  int64_t position = i * record.PartSize;
  const InitMultipartUploadResult upload{record.UploadID, c.Path, record.PartSize};
  for (; i <= count - 1; ++i) {
    // The last part takes what is left: for 10 bytes in parts of 4, part 2 gets min(4, 10 - 8) =
    // 2.
    const int64_t length = std::min(record.PartSize, info.size - position);
    auto part = newFragmentFile(&file, position, length);
    if (part.err) return errorOperation("new fragment file", part.err);

    common::Error last;
    bool sent = false;
    // A limit of zero or less means no limit: only success or a RequestError then ends the loop.
    for (int failed = 0; c.MaxResumePutTries <= 0 || failed < c.MaxResumePutTries; ++failed) {
      // A failed attempt may have consumed some of the part, so each try rewinds first. A failed
      // rewind uses up a try as well.
      last = part.value->seek(0, 0, nullptr);
      if (!last) {
        UploadPartConfig pc;
        pc.Reader = part.value.get();
        pc.PartSize = length;
        pc.PartID = int(i);
        last = n_.UploadPart(upload, pc);
      }
      if (!last) {
        sent = true;
        break;
      }
      if (last.as<RequestError>()) break;  // the same request would fail again
    }
    if (!sent) {
      record.PartID = int(i);
      // Size and time come from the stat taken before sending, so a file altered during the run no
      // longer matches its record next time.
      record.FileSize = info.size;
      record.LastTime = nowTime();
      record.FileModTime = fileModTime(info);
      if (n_.recorder_) n_.recorder_->Set(c.Path, record);
      return last;
    }
    record.PartID = int(i + 1);
    position += length;
  }
  return {};
}

namespace {

// The body of one part, read from the file by the connection that sends
// it: positional reads, so parts of one file go out side by side and no part
// is held in memory. A file that ends inside the part says so once.
class PartBody : public common::Reader {
 public:
  PartBody(common::File& file, int id, int64_t offset, int64_t length)
      : file_(file), id_(id), offset_(offset), length_(length) {}
  common::Error read(char* buf, size_t cap, size_t* n) override {
    *n = 0;
    if (pos_ >= length_) return {};
    if (int64_t(cap) > length_ - pos_) cap = size_t(length_ - pos_);
    if (common::Error err = file_.readAt(buf, cap, offset_ + pos_, n)) {
      failure_ = errorOperation("read part " + std::to_string(id_), err);
      return failure_;
    }
    if (*n == 0) {
      failure_ = common::newError("read part " + std::to_string(id_) + ": the file " + file_.path() +
                                  " is shorter than when the upload began");
      return failure_;
    }
    pos_ += int64_t(*n);
    return {};
  }
  // What went wrong with the file, apart from the connection.
  const common::Error& failure() const { return failure_; }

 private:
  common::File& file_;
  int id_;
  int64_t offset_, length_, pos_ = 0;
  common::Error failure_;
};

// One part on its way to a sending worker.
struct PartJob {
  int id = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

// A part's digest as the service reports it (quotes and case aside), or ""
// when it is not one.
std::string md5HexOf(std::string etag) {
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  etag = common::asciiLower(std::move(etag));
  const bool hex = etag.size() == 32 && std::all_of(etag.begin(), etag.end(), [](char c) {
                     return common::hexDigitValue(c) >= 0;
                   });
  return hex ? etag : std::string();
}

// The digest (32 lower-case hex digits) of each part of the record's upload
// that the service holds with its full length, "" for a part it lacks or
// reports without a digest; nothing when that upload cannot be continued
// (gone, another upload in its place, another part size). A held part is
// kept only once its local bytes give that digest: the file may have
// changed in place since, its size and time kept.
std::optional<std::vector<std::string>> heldParts(Nimbra& client, const std::string& path,
                                                  const BreakPointConfig& record, int64_t size, int64_t count) {
  auto res = client.GetResumeProcess(path);
  if (res.err || res.value.UploadID != record.UploadID) return std::nullopt;
  if (res.value.NextPartSize > 0 && res.value.NextPartSize != record.PartSize) return std::nullopt;
  std::vector<std::string> held(static_cast<size_t>(count), std::string());
  auto lengthOf = [&](int64_t id) { return std::min(record.PartSize, size - id * record.PartSize); };
  for (const auto& p : res.value.Parts) {
    if (p.ID >= 0 && p.ID < count && p.Size == lengthOf(p.ID)) held[size_t(p.ID)] = md5HexOf(p.Etag);
  }
  // A service that keeps parts in order reports only how far it got, with
  // no digest to check a part against: those parts are sent again.
  return held;
}

// True when the length bytes of file at offset give the digest want; a
// failed read counts as a difference (the part is then sent, and its read
// there reports the failure).
bool sameBytes(common::File& file, int64_t offset, int64_t length, const std::string& want, std::string& buf) {
  Md5Stream md5;
  for (int64_t at = 0; at < length;) {
    size_t n = 0;
    const size_t wantBytes = size_t(std::min<int64_t>(int64_t(buf.size()), length - at));
    if (file.readAt(buf.data(), wantBytes, offset + at, &n) || n == 0) return false;
    md5.update(buf.data(), n);
    at += int64_t(n);
  }
  return md5.hexDigest() == want;
}

// A refusal that sending the same request again cannot turn into success.
bool finalRefusal(const common::Error& err) {
  // Status 404 is final, while 429 and 500 are not. An error that carries no status, being of
  // another type, is not final either.
  const auto* e = err.as<Error>();
  return e && e->StatusCode >= 400 && e->StatusCode < 500 && e->StatusCode != 429;
}

}  // namespace

common::Error detail::Blocks::parallelResumePut(PutObjectConfig& c, common::File& file, const common::FileStat& info) {
  const int64_t size = info.size;
  std::optional<BreakPointConfig> stored;
  if (n_.recorder_) stored = n_.recorder_->Get(c.Path);

  BreakPointConfig record;
  std::vector<std::string> held;  // the service's digest of each part it holds
  if (stored && stored->PartSize > 0 && stored->PartSize <= kMaxPartSize && !stored->UploadID.empty() &&
      !isRecordExpired(info, *stored)) {
    const int64_t count = (size + stored->PartSize - 1) / stored->PartSize;
    if (auto h = heldParts(n_, c.Path, *stored, size, count)) {
      record = *stored;
      held = std::move(*h);
    }
  }
  if (held.empty()) {
    InitMultipartUploadConfig ic;
    ic.Path = c.Path;
    ic.PartSize = c.ResumePartSize;
    ic.ContentLength = size;
    if (auto it = c.headers->find("Content-Type"); it != c.headers->end()) ic.ContentType = it->second;
    ic.OrderUpload = false;
    auto init = n_.InitMultipartUpload(ic);
    if (init.err) return init.err;
    record = BreakPointConfig{};
    record.UploadID = init.value.UploadID;
    record.PartSize = init.value.PartSize;
    held.assign(size_t((size + record.PartSize - 1) / record.PartSize), std::string());
  }
  // Saved with the file's size and time at once: a run that is killed
  // leaves a record the next run of the same file can continue.
  record.FileSize = size;
  record.FileModTime = fileModTime(info);
  record.LastTime = nowTime();
  if (n_.recorder_) n_.recorder_->Set(c.Path, record);

  const int64_t count = int64_t(held.size());
  const InitMultipartUploadResult upload{record.UploadID, c.Path, record.PartSize};
  const int workers = int(std::min<int64_t>(c.ResumeWorkers, std::max<int64_t>(count, 1)));

  common::FirstError failure;
  auto fail = [&failure](common::Error err) { failure.set(std::move(err)); };

  common::WorkerPool<PartJob> pool(size_t(workers), [&](PartJob& job) {
    if (failure.failed()) return true;  // drains the queue
    common::Error last;
    for (int tried = 0; c.MaxResumePutTries <= 0 || tried < c.MaxResumePutTries; ++tried) {
      const common::TryNumber tryNumber(tried + 1);
      PartBody body(file, job.id, job.offset, job.length);
      UploadPartConfig pc;
      pc.Reader = &body;
      pc.PartSize = job.length;
      pc.PartID = job.id;
      last = n_.UploadPart(upload, pc);
      // A file that cannot be read would fail the same way again.
      if (body.failure()) last = body.failure();
      if (!last || body.failure() || last.as<RequestError>() || failure.failed()) break;
    }
    if (last) {
      fail(last);
    } else if (c.OnPart) {
      c.OnPart(job.length);
    }
    return true;
  });

  auto keepHeld = [&](int64_t length) {
    if (c.OnHeldPart) {
      c.OnHeldPart(length);
    } else if (c.OnPart) {
      c.OnPart(length);
    }
  };

  // Without a digest of the whole file, the held parts are checked against
  // the local bytes on threads of their own (one a worker, at most four: the
  // digest, not the read, is the cost) while the missing parts go out; one
  // that differs is sent as well. With one, every part is read in order
  // anyway, and the check takes the bytes read for it.
  std::vector<std::thread> checkers;
  std::atomic<int64_t> nextHeld{0};
  if (!c.UseMD5 && std::any_of(held.begin(), held.end(), [](const std::string& d) { return !d.empty(); })) {
    for (int k = 0; k < std::clamp(workers, 1, 4); ++k) {
      checkers.emplace_back([&] {
        std::string buf(size_t(std::min<int64_t>(record.PartSize, 1 << 20)), '\0');
        for (int64_t id; (id = nextHeld.fetch_add(1)) < count && !failure.failed();) {
          if (held[size_t(id)].empty()) continue;
          const int64_t offset = id * record.PartSize;
          const int64_t length = std::min(record.PartSize, size - offset);
          if (sameBytes(file, offset, length, held[size_t(id)], buf)) {
            keepHeld(length);
            continue;
          }
          if (!pool.submit(PartJob{int(id), offset, length})) break;
        }
      });
    }
  }

  // The digest of the whole file, read in order beside the workers; the
  // queue keeps it at most a few parts ahead of them. part, when given,
  // takes the same bytes.
  Md5Stream md5;
  std::string chunk(c.UseMD5 ? kDigestChunk : 0, '\0');
  auto digestPart = [&](int id, int64_t offset, int64_t length, Md5Stream* part) {
    for (int64_t got = 0; got < length;) {
      size_t n = 0;
      const size_t want = size_t(std::min<int64_t>(int64_t(chunk.size()), length - got));
      if (common::Error err = file.readAt(chunk.data(), want, offset + got, &n)) {
        fail(errorOperation("read part " + std::to_string(id), err));
        return false;
      }
      if (n == 0) {
        fail(common::newError("read part " + std::to_string(id) + ": the file " + file.path() +
                              " is shorter than when the upload began"));
        return false;
      }
      md5.update(chunk.data(), n);
      if (part) part->update(chunk.data(), n);
      got += int64_t(n);
    }
    return true;
  };
  for (int64_t id = 0; id < count && !failure.failed(); ++id) {
    const int64_t offset = id * record.PartSize;
    const int64_t length = std::min(record.PartSize, size - offset);
    const std::string& heldDigest = held[size_t(id)];
    if (!heldDigest.empty()) {
      if (!c.UseMD5) continue;  // the checker's
      // The digest covers the whole file, the parts already sent included.
      Md5Stream part;
      if (!digestPart(int(id), offset, length, &part)) break;
      if (part.hexDigest() == heldDigest) {
        keepHeld(length);
        continue;
      }
      if (!pool.submit(PartJob{int(id), offset, length})) break;
      continue;
    }
    if (!pool.submit(PartJob{int(id), offset, length})) break;
    if (c.UseMD5 && !digestPart(int(id), offset, length, nullptr)) break;
  }
  for (auto& t : checkers) t.join();
  pool.close();
  pool.join();

  if (failure.failed()) {
    record.LastTime = nowTime();
    if (n_.recorder_) n_.recorder_->Set(c.Path, record);
    return failure.get();
  }
  CompleteMultipartUploadConfig cc{c.UseMD5 ? md5.hexDigest() : std::string()};
  if (common::Error err = n_.CompleteMultipartUpload(upload, &cc)) {
    // A refused completion (a part missing, a digest that does not match)
    // would be refused again: the next run starts over instead.
    if (n_.recorder_) {
      if (finalRefusal(err)) {
        n_.recorder_->Delete(c.Path);
      } else {
        record.LastTime = nowTime();
        n_.recorder_->Set(c.Path, record);
      }
    }
    return err;
  }
  if (n_.recorder_) n_.recorder_->Delete(c.Path);
  return {};
}

void Nimbra::SetRecorder(std::shared_ptr<Recorder> recorder) {
  {
    std::lock_guard<std::mutex> lk(timed_->mu);
    // A running stop token is kept: workers already waiting on it must still
    // be ended by Close. A stopped one is replaced so new workers can run.
    if (!timed_->stop || timed_->stop->stopped()) timed_->stop = std::make_shared<common::StopToken>();
  }
  if (recorder) {
    recorder_ = recorder;
    SetTimedTask([recorder] { recorder->TimedClearance(); });
  }
}

void Nimbra::SetTimedTask(std::function<void()> task) {
  std::lock_guard<std::mutex> lk(timed_->mu);
  if (!timed_->stop || timed_->stop->stopped()) timed_->stop = std::make_shared<common::StopToken>();
  // The task runs every clearance period for the client's whole life, apart
  // from every request; Close stops and joins it.
  timed_->workers.emplace_back([this, task = std::move(task)] {
    for (;;) {
      std::shared_ptr<common::StopToken> stop;
      {
        std::lock_guard<std::mutex> lk(timed_->mu);
        stop = timed_->stop;
      }
      if (!stop || stop->waitFor(kClearancePeriod)) return;
      task();
    }
  });
}

// Without a recorder the record is silently dropped.
void Nimbra::Set(const std::string& key, const BreakPointConfig& record) {
  if (recorder_) recorder_->Set(key, record);
}

void Nimbra::TimedClearance() {
  if (recorder_) recorder_->TimedClearance();
}

}  // namespace nimbra

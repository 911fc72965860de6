// Object download: the body streamed into a writer or a local file.
#include <fcntl.h>

#include "common/io.h"
#include "nimbra/detail.h"
#include "nimbra/nimbra.h"

namespace nimbra {

Result<FileInfo> Nimbra::Get(GetObjectConfig& c) {
  // The opened file stands in for the writer only during this call; the
  // caller's record gets its own writer back so it never holds a closed file.
  common::Writer* const callerWriter = c.writer;
  std::unique_ptr<common::File> local;
  struct RestoreWriter {
    GetObjectConfig& c;
    common::Writer* w;
    ~RestoreWriter() { c.writer = w; }
  } restore{c, callerWriter};

  if (!c.LocalPath.empty()) {
    auto f = common::File::open(c.LocalPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (f.err) return {{}, errorOperation("create file", f.err)};
    local = std::move(f.value);
    c.writer = local.get();
  }
  if (!c.headers) c.headers = Headers{};
  (*c.headers)["x-nimbra-folder"] = "false";
  if (!c.writer) return {{}, common::newError("no writer")};

  RESTRequestConfig rc;
  rc.Method = "GET";
  rc.Uri = c.Path;
  rc.headers = c.headers;
  auto r = blocks().doRESTRequest(rc);
  if (r.err) return {{}, errorOperation("get " + c.Path, r.err)};
  Response& resp = *r.value;

  FileInfo info = parseHeaderToFileInfo(resp.Headers, false);
  info.Name = c.Path;
  int64_t written = 0;
  common::Error err = common::copy(*c.writer, *resp.body, &written);
  resp.body->close();
  if (err) return {{}, errorOperation("io copy", err)};
  if (local) {
    // A failed close can lose what was written; it is a failure of the copy.
    if (common::Error ce = local->close()) return {{}, errorOperation("io copy", ce)};
  }
  info.Size = written;
  return {std::move(info), {}};
}

Result<std::unique_ptr<Response>> Nimbra::GetRequest(const GetRequestConfig& c) {
  if (c.Path.empty()) return {nullptr, common::newError("needed set config.Path")};
  RESTRequestConfig rc;
  rc.Method = "GET";
  rc.Uri = c.Path;
  rc.headers = c.headers;
  auto r = blocks().doRESTRequest(rc);
  if (r.err) return {nullptr, errorOperation("get " + c.Path, r.err)};
  return r;
}

}  // namespace nimbra

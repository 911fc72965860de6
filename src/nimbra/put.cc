// Object upload: one signed PUT, or the resumable multipart path.
#include "common/io.h"
#include "nimbra/detail.h"
#include "nimbra/nimbra.h"

namespace nimbra {

common::Error Nimbra::Put(PutObjectConfig& c) {
  std::unique_ptr<common::File> local;
  // The opened file is the body only during this call; afterwards the
  // caller's record holds its own reader again, never a closed file.
  struct RestoreReader {
    PutObjectConfig& c;
    common::Reader* r;
    ~RestoreReader() { c.Reader = r; }
  } restore{c, c.Reader};

  if (!c.LocalPath.empty()) {
    auto f = common::File::openRegular(c.LocalPath);
    if (f.err) return errorOperation("open file", f.err);
    local = std::move(f.value);
    c.Reader = local.get();
  }
  if (c.UseResumeUpload) return blocks().resumePut(c);
  return blocks().put(c);
}

common::Error detail::Blocks::put(PutObjectConfig& c) {
  RESTRequestConfig rc;
  rc.Method = "PUT";
  rc.Uri = c.Path;
  rc.headers = c.headers;
  rc.CloseBody = true;
  rc.HTTPBody = c.Reader;
  rc.UseMD5 = c.UseMD5;
  auto r = doRESTRequest(rc);
  if (r.err) return errorOperation("put " + c.Path, r.err);
  return {};
}

}  // namespace nimbra

// The REST request builder and the single-request object operations.

#include <cctype>
#include <charconv>
#include <chrono>

#include "common/ascii.h"
#include "common/lexpath.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/md5.h"
#include "nimbra/nimbra.h"

namespace nimbra {

namespace {

// "/" + bucket + escaped path, joined and cleaned.
std::string bucketPath(const std::string& bucket, const std::string& path) {
  return common::lexpath::join({"/", bucket, escapeUri(path)});
}

}  // namespace

// Signs and sends the same uri, date and digest, so none of them may change once the signature is
// made. The headers are built in a copy, which leaves the caller's record as it was.
Result<std::unique_ptr<Response>> detail::Blocks::doRESTRequest(RESTRequestConfig& c) {
  std::string uri = bucketPath(n_.cfg_.Bucket, c.Uri);
  // The cleaned path has lost its trailing slash, which is put back ahead of the query: bucket "b"
  // with Uri "/" and Query "usage" goes from "/b" to "/b/" to "/b/?usage".
  if (!c.Uri.empty() && c.Uri.back() == '/') uri += '/';
  if (!c.Query.empty()) uri += "?" + c.Query;

  Headers headers;
  bool hasMD5 = false;
  if (c.headers) {
    for (const auto& [k, v] : *c.headers) {
      headers[k] = v;
      // An empty digest from the caller does not count, so UseMD5 still computes one.
      if (!v.empty() && common::asciiLower(k) == "content-md5") hasMD5 = true;
    }
  }
  // Set after the caller's headers, so these values win over a Date or Host given there.
  headers["Date"] = makeRFC1123Date(std::chrono::system_clock::now());
  headers["Host"] = kRestHost;

  // Has to come before signing, since the unified signature covers the digest. Only a file or a
  // NimbraPutReader can be digested here; another kind of reader is sent without one unless the
  // caller supplied it.
  if (c.UseMD5 && !hasMD5 && c.HTTPBody) {
    if (auto* f = dynamic_cast<common::File*>(c.HTTPBody)) {
      auto sum = md5File(*f);
      headers["Content-MD5"] = sum.err ? std::string() : sum.value;
    } else if (auto* p = dynamic_cast<NimbraPutReader*>(c.HTTPBody)) {
      headers["Content-MD5"] = p->MD5();
    }
  }

  std::string auth;
  if (!n_.deprecated_) {
    auto md5 = headers.find("Content-MD5");
    auth = n_.MakeUnifiedAuth(UnifiedAuthConfig{c.Method, uri, headers["Date"], "",
                                             md5 == headers.end() ? std::string() : md5->second});
  } else {
    // This signature covers the length in place of the digest. A Content-Length given by the
    // caller is signed as it stands, without measuring the body.
    if (!headers.count("Content-Length")) {
      int64_t n = bodyLength(c.HTTPBody);
      // Signing 0 would also send 0: the body's bytes would be dropped and
      // an empty object stored in their place.
      if (n < 0 && c.HTTPBody) {
        return {nullptr, common::newError("the deprecated signature needs the length of the request body")};
      }
      // A negative length gets this far only when there is no body, and is then signed as 0.
      headers["Content-Length"] = std::to_string(n < 0 ? 0 : n);
    }
    auth = n_.MakeRESTAuth(RESTAuthConfig{c.Method, uri, headers["Date"], headers["Content-Length"]});
  }
  headers["Authorization"] = auth;

  auto resp = doHTTPRequest(c.Method, getEndpoint(kRestHost) + uri, headers, c.HTTPBody);
  if (resp.err) return resp;
  // With CloseBody the caller gets a response whose body is already used up; only its status and
  // headers are of use.
  if (c.CloseBody) {
    common::drain(*resp.value->body);
    resp.value->body->close();
  }
  return resp;
}

Result<int64_t> readHTTPBodyToInt(Response& resp) {
  Result<int64_t> out;
  auto all = readAnswer(resp);
  if (all.err) {
    out.err = errorOperation("read body", all.err);
    return out;
  }
  const std::string& s = all.value;
  // A signed decimal, nothing else: no blanks, no line break.
  size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // False for an empty body and for a lone sign: "-" has size 1 and digits 1.
  bool syntax = digits < s.size();
  for (size_t i = digits; i < s.size() && syntax; ++i) syntax = std::isdigit(static_cast<unsigned char>(s[i]));
  if (!syntax) {
    out.err = errorOperation("parse int", common::newError("parsing " + common::quoted(s) + ": invalid syntax"));
    return out;
  }
  // from_chars accepts a minus but not a plus, so "+12" is parsed from the "1" on while "-12" is
  // parsed whole.
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), n);
  (void)p;
  // The syntax has been checked, so what remains is a value that does not fit: 9223372036854775808
  // is one above the largest int64_t.
  if (ec != std::errc()) {
    out.err = errorOperation("parse int", common::newError("parsing " + common::quoted(s) + ": value out of range"));
    return out;
  }
  out.value = n;
  return out;
}

// Digests from the beginning, wherever the reader stood, in blocks of up to 64 KiB, and then
// rewinds it. doRESTRequest relies on the rewind, because the same reader is sent as the body
// afterwards.
Result<std::string> md5File(common::ReadSeeker& r) {
  Result<std::string> out;
  int64_t start = 0;
  if (auto err = r.seek(0, 0, &start)) {
    out.err = err;
    return out;
  }
  Md5Stream md5;
  // One buffer a thread: sync digests every small file it sends.
  thread_local std::string buf(64 * 1024, '\0');
  common::Error err;
  for (;;) {
    size_t n = 0;
    err = r.read(buf.data(), buf.size(), &n);
    // A read of zero bytes without an error marks the end.
    if (err || n == 0) break;
    md5.update(buf.data(), n);
  }
  int64_t ignored = 0;
  // Comes before the error check, so the reader is rewound after a failed read too.
  r.seek(start, 0, &ignored);
  if (err) {
    out.err = err;
    return out;
  }
  out.value = md5.hexDigest();
  return out;
}

Result<FileInfo> Nimbra::GetInfo(const std::string& path) {
  Result<FileInfo> out;
  RESTRequestConfig r;
  r.Method = "HEAD";
  r.Uri = path;
  r.CloseBody = true;
  // A HEAD changes nothing on the service, so it can be repeated within safely().
  auto resp = blocks().safely([&] { return blocks().doRESTRequest(r); });
  if (resp.err) {
    out.err = errorOperation("get info", resp.err);
    return out;
  }
  out.value = parseHeaderToFileInfo(resp.value->Headers, true);
  // The name is the path as the caller gave it, neither escaped nor prefixed with the bucket.
  out.value.Name = path;
  return out;
}

Result<int64_t> Nimbra::Usage() {
  Result<int64_t> out;
  RESTRequestConfig r;
  r.Method = "GET";
  r.Uri = "/";
  r.Query = "usage";
  // The answer's body is read within the attempt: a connection that fails
  // while it comes is tried again too.
  out = blocks().safely([&]() -> Result<int64_t> {
    auto resp = blocks().doRESTRequest(r);
    if (resp.err) return {0, resp.err};
    return readHTTPBodyToInt(*resp.value);
  });
  if (out.err) out.err = errorOperation("usage", out.err);
  return out;
}

common::Error Nimbra::Mkdir(const std::string& path) {
  RESTRequestConfig r;
  r.Method = "POST";
  r.Uri = path;
  r.headers = Headers{{"folder", "true"}, {"x-nimbra-folder", "true"}};
  r.CloseBody = true;
  auto resp = blocks().safely([&] { return blocks().doRESTRequest(r); });
  if (resp.err) return errorOperation("mkdir " + path, resp.err);
  return {};
}

// Sent once, without the safely() wrapper that Mkdir and GetInfo use, so a failure goes straight
// to the caller.
common::Error Nimbra::Delete(const DeleteObjectConfig& c) {
  RESTRequestConfig r;
  r.Method = "DELETE";
  r.Uri = c.Path;
  // The optional needs a map before the lines below write through it; with neither flag set it
  // stays empty.
  r.headers = Headers{};
  if (c.Async) (*r.headers)["x-nimbra-async"] = "true";
  if (c.Folder) (*r.headers)["x-nimbra-folder"] = "true";
  r.CloseBody = true;
  auto resp = blocks().doRESTRequest(r);
  if (resp.err) return errorOperation("delete", resp.err);
  return {};
}

namespace {

// The request goes to the destination, and the source travels in a header, as a path in the same
// bucket, escaped like a request path. Move and Copy differ only in that header's name and in the
// operation named in errors.
common::Error moveOrCopy(Nimbra& n, const MoveObjectConfig& c, const char* sourceHeader,
                         const char* operation) {
  RESTRequestConfig r;
  r.Method = "PUT";
  r.Uri = c.DestPath;
  r.headers = Headers{{sourceHeader, bucketPath(n.config().Bucket, c.SrcPath)}};
  if (c.headers) {
    // Written after the source header, so an entry of the same name from the caller replaces it.
    for (const auto& [k, v] : *c.headers) (*r.headers)[k] = v;
  }
  r.CloseBody = true;
  auto resp = detail::Blocks(n).doRESTRequest(r);
  if (resp.err) return errorOperation(operation, resp.err);
  return {};
}

}  // namespace

common::Error Nimbra::Move(const MoveObjectConfig& c) {
  return moveOrCopy(*this, c, "X-Nimbra-Move-Source", "move source");
}

common::Error Nimbra::Copy(const CopyObjectConfig& c) {
  return moveOrCopy(*this, c, "X-Nimbra-Copy-Source", "copy source");
}

common::Error Nimbra::ModifyMetadata(ModifyMetadataConfig& c) {
  // The default is written into the caller's record, which holds "merge" after the call; the query
  // then reads "metadata=merge".
  if (c.Operation.empty()) c.Operation = "merge";
  RESTRequestConfig r;
  r.Method = "PATCH";
  r.Uri = c.Path;
  r.Query = "metadata=" + c.Operation;
  r.headers = c.headers;
  r.CloseBody = true;
  auto resp = blocks().doRESTRequest(r);
  if (resp.err) return errorOperation("modify metadata", resp.err);
  return {};
}

}  // namespace nimbra

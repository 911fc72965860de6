// HTTP types of the client and the pluggable transport. The default
// transport is libcurl with one reused connection per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace common {
class RateLimiter;
}  // namespace common

namespace nimbra {

// Request headers as operations give them: one value per key.
using Headers = std::map<std::string, std::string>;

// Response headers under their canonical names ("Content-Length"), all values.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-md5" -> "Content-Md5": first letter and each letter after "-"
// upper case, all others lower case.
std::string canonicalHeaderKey(std::string_view key);

// First value of a response header, name matched without regard to case.
std::string headerGet(const Header& h, const std::string& name);

// A response body: read it, then close it. Closing before the end drops the
// connection instead of returning it for reuse. The request body reader must
// stay valid until the response body is closed (an early answer may arrive
// while the upload is still going).
class Body : public common::Reader {
 public:
  virtual void close() = 0;
};

struct Response {
  int StatusCode = 0;
  Header Headers;
  std::unique_ptr<Body> body;  // never null for a returned response
};

// One request as the transport sees it.
struct HTTPRequest {
  std::string method;
  std::string url;
  std::string host;  // Host header to send; empty: the URL's host
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
  common::Reader* body = nullptr;  // not owned; may be null
  // For PUT and POST: >= 0 a known length (0 sends no body), -1 unknown
  // (chunked). For other methods -1 means "send the body as it comes".
  int64_t contentLength = -1;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Transport failures come back as errors; any status is a response.
  virtual common::Result<std::unique_ptr<Response>> send(const HTTPRequest& req) = 0;
};

struct CurlOptions {
  long connectTimeoutSeconds = 60;
  // A transfer during which no byte moves either way for this long fails;
  // 0 never. A moving transfer is never limited, however slow or long.
  int64_t idleTimeoutSeconds = 300;
  // When set, every request and response body byte is paid for here first:
  // the transfers of all clients that share it stay within its rate.
  std::shared_ptr<common::RateLimiter> limiter;
};

// The default transport: libcurl, HTTP/1.1, the environment's proxies
// (https_proxy, http_proxy, all_proxy, no_proxy), TLS peers verified, no
// overall timeout, one kept-alive connection per thread. GET and HEAD follow
// up to 10 redirects, never one from https to http.
// Only GET and HEAD are sent again on a fresh connection when a reused one
// turns out dead before any answer; any other request fails instead, since
// the service may already have carried it out.
std::shared_ptr<HTTPClient> newCurlHTTPClient(CurlOptions opts = {});

// A transport failure: the client library's message with the failing URL.
// When reading the request body failed, that failure is the cause.
class TransportError : public common::ErrorBase {
 public:
  TransportError(std::string method, std::string url, std::string what, int curlCode,
                 std::shared_ptr<common::ErrorBase> cause = nullptr)
      : method_(std::move(method)),
        url_(std::move(url)),
        what_(std::move(what)),
        code_(curlCode),
        cause_(std::move(cause)) {}
  std::string message() const override;
  std::shared_ptr<common::ErrorBase> cause() const override { return cause_; }
  int curlCode() const { return code_; }

 private:
  std::string method_, url_, what_;
  int code_;
  std::shared_ptr<common::ErrorBase> cause_;
};

// A transport failure of the connection itself (refused, reset, closed
// before an answer, timed out), after which the same request may well
// succeed; not a failure to read the request body, nor a TLS refusal.
bool isConnectionFailure(const common::Error& err);

// For debugging: when set, every request hands the sink one line as its
// exchange ends (the time, method, URL, status or failure, body bytes each
// way, duration, whether the connection was reused, the try), and with
// headers a line for each request and answer header after it. Secrets are
// hidden in all of it (see redactedHeader, redactedURL). The library never
// prints: the program gives the sink, before any request is sent.
void setDebugSink(std::function<void(const std::string&)> sink, bool headers);

// A header's value as a debug line shows it: the credentials of
// Authorization and Proxy-Authorization ("Nimbra op:***"), cookies and any
// header named for a token, secret, password or signature hidden.
std::string redactedHeader(const std::string& name, const std::string& value);
// A URL with the password of its user part and the values of query
// parameters named for a token, signature, key, secret, password or auth
// hidden.
std::string redactedURL(const std::string& url);

// A request that could not be built (a malformed URL, a Content-Length that
// is no decimal number) or whose body did not match its declared length:
// trying again cannot help.
class RequestError : public common::ErrorBase {
 public:
  RequestError(std::string method, std::string url, std::string what)
      : method_(std::move(method)), url_(std::move(url)), what_(std::move(what)) {}
  std::string message() const override;

 private:
  std::string method_, url_, what_;
};

}  // namespace nimbra

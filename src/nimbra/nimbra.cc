/*
 * Sets up a client, shuts it down and carries its HTTP requests. The constructor fills the
 * settings and builds a curl transport, which can be replaced; Close stops the timed workers and
 * also runs on destruction. A request is checked for its method, URL and headers before the
 * transport sees it, then given a body length, sent, and turned into an error unless the answer is
 * a success. Problems come back in the result's error, not as exceptions thrown here.
 */
#include "nimbra/nimbra.h"

#include <curl/curl.h>

#include <charconv>
#include <cstring>

#include "common/ascii.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/timed_tasks.h"

namespace nimbra {

std::string defaultUserAgent() {
  return std::string("NIMBRA Cpp-SDK V2/") + kLibraryVersion;
}

Nimbra::Nimbra(const NimbraConfig& config) : cfg_(config), timed_(std::make_unique<TimedTasks>()) {
  // From here on cfg_ holds the digest, not the clear password. Settings taken from config() and
  // given to a new client would therefore be digested twice.
  cfg_.Password = md5Str(config.Password);
  if (cfg_.UserAgent.empty()) cfg_.UserAgent = defaultUserAgent();
  CurlOptions opts;
  // A negative timeout counts as 0, no limit: -5 becomes 0.
  opts.idleTimeoutSeconds = config.IdleTimeoutSeconds < 0 ? 0 : config.IdleTimeoutSeconds;
  opts.limiter = config.RateLimit;
  httpc_ = newCurlHTTPClient(opts);
}

Nimbra::~Nimbra() { Close(); }

std::unique_ptr<Nimbra> NewNimbra(const NimbraConfig& config) { return std::make_unique<Nimbra>(config); }

void Nimbra::SetHTTPClient(std::shared_ptr<HTTPClient> client) { httpc_ = std::move(client); }

void Nimbra::UseDeprecatedApi() { deprecated_ = true; }

void Nimbra::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(timed_->mu);
    if (timed_->stop) timed_->stop->stop();
    // Taking the threads out under the lock lets the joins below run without it, so a worker that
    // needs the mutex can still finish. A second Close finds an empty list.
    workers.swap(timed_->workers);
  }
  for (auto& w : workers) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) {
      w.join();
    } else if (w.joinable()) {
      // Close called from the timed task itself: it cannot join its own
      // thread, which ends as soon as the task returns.
      w.detach();
    }
  }
}

std::string detail::Blocks::getEndpoint(const std::string& defaultHost) const {
  std::string host = defaultHost;
  if (auto it = n_.cfg_.Hosts.find("host"); it != n_.cfg_.Hosts.end() && !it->second.empty()) host = it->second;
  size_t b = host.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) {
    host.clear();
  } else {
    host = host.substr(b, host.find_last_not_of(" \t\r\n\v\f") - b + 1);
  }
  // The scheme is cut off because UseHTTP alone picks it at the end. An entry of only blanks, or
  // only a scheme, is empty by now and falls back to defaultHost.
  if (host.rfind("http://", 0) == 0) host.erase(0, 7);
  if (host.rfind("https://", 0) == 0) host.erase(0, 8);
  if (host.empty()) host = defaultHost;
  return (n_.cfg_.UseHTTP ? "http://" : "https://") + host;
}

// Gives -1 when the length can't be told without reading: no body, a failed stat or an unknown
// reader type.
int64_t bodyLength(common::Reader* body) {
  if (!body) return -1;
  if (auto* f = dynamic_cast<common::File*>(body)) {
    auto st = f->stat();
    return st.err ? -1 : st.value.size;
  }
  if (auto* p = dynamic_cast<NimbraPutReader*>(body)) return p->Len();
  if (auto* b = dynamic_cast<common::BytesReader*>(body)) return static_cast<int64_t>(b->remaining());
  // An overrun limit is reported as 0, since a negative count would read as "unknown".
  if (auto* l = dynamic_cast<common::LimitedReader*>(body)) return l->remaining() < 0 ? 0 : l->remaining();
  return -1;
}

namespace {

// Request building: the URL must parse and name a scheme the client speaks.
common::Error checkURL(const std::string& method, const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return common::Error(std::make_shared<RequestError>(method, url, "out of memory"));
  common::Error err;
  // With no flags set, curl refuses a URL without a scheme instead of guessing one; the check
  // below then narrows the schemes curl knows to the two allowed.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    err = common::Error(std::make_shared<RequestError>(method, url, curl_url_strerror(rc)));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string s = scheme;
      curl_free(scheme);
      if (s != "http" && s != "https") {
        err = common::Error(
            std::make_shared<RequestError>(method, url, "unsupported protocol scheme \"" + s + "\""));
      }
    }
  }
  curl_url_cleanup(h);
  return err;
}

// Used for both methods and header names. Control bytes, blanks, non-ASCII bytes and separators
// are refused; NUL is caught by the first test, before strchr could match it as its terminator.
bool isToken(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// A header value may hold no control bytes but the tab: a line break would
// end the header and let the rest of the value pose as headers of its own.
bool validHeaderValue(const std::string& v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Response>> detail::Blocks::doHTTPRequest(const std::string& method, const std::string& url,
                                                                const Headers& headers, common::Reader* body) {
  Result<std::unique_ptr<Response>> out;
  std::string m = method.empty() ? "GET" : method;
  if (!isToken(m)) {
    out.err = common::Error(std::make_shared<RequestError>(m, url, "invalid method \"" + m + "\""));
    return out;
  }
  if (auto err = checkURL(m, url)) {
    out.err = err;
    return out;
  }
  HTTPRequest req;
  req.method = m;
  req.url = url;
  req.body = body;
  // Names that differ only in case fall together here, the later one in the map's order winning,
  // and the headers go out sorted.
  std::map<std::string, std::string> canon;
  for (const auto& [k, v] : headers) {
    if (!isToken(k)) {
      out.err = common::Error(std::make_shared<RequestError>(m, url, "invalid header field name \"" + k + "\""));
      return out;
    }
    if (!validHeaderValue(v)) {
      out.err = common::Error(
          std::make_shared<RequestError>(m, url, "invalid header field value for \"" + canonicalHeaderKey(k) + "\""));
      return out;
    }
    // Host travels in its own request field and is kept out of the header list.
    if (common::asciiLower(k) == "host") {
      req.host = v;
      continue;
    }
    canon[canonicalHeaderKey(k)] = v;
  }
  // Set after the loop, so the configured agent replaces one given by the caller.
  canon["User-Agent"] = n_.cfg_.UserAgent;

  if (m == "PUT" || m == "POST") {
    int64_t length = -1;
    if (auto it = canon.find("Content-Length"); it != canon.end()) {
      const std::string& v = it->second;
      int64_t n = 0;
      // The whole value must be a non-negative decimal: "12" passes, while "12a" stops short of
      // the end, "+5" doesn't parse and "-0" fails on its sign.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Sending anything else as 0 would store an empty object as a success.
      if (ec != std::errc() || p != v.data() + v.size() || v.empty() || v[0] == '-') {
        out.err = common::Error(std::make_shared<RequestError>(m, url, "invalid Content-Length \"" + v + "\""));
        return out;
      }
      length = n;
      canon.erase(it);
    } else {
      length = bodyLength(body);
    }
    // Without a body the length is 0 whatever the header said. A length of 0 also drops the body,
    // so the transport has nothing to read; -1 stays and means unknown.
    req.contentLength = body ? length : 0;
    if (req.contentLength == 0) req.body = nullptr;
  } else {
    req.contentLength = bodyLength(body);
  }
  for (auto& kv : canon) req.headers.emplace_back(kv.first, kv.second);

  auto sent = n_.httpc_->send(req);
  if (sent.err) {
    out.err = sent.err;
    return out;
  }
  if (auto err = checkResponse(*sent.value)) {
    out.err = err;
    return out;
  }
  out.value = std::move(sent.value);
  return out;
}

}  // namespace nimbra

// The default transport over libcurl. Each request drives one easy handle
// inside its own multi handle, so that the response body can be pulled by the
// caller: the write callback pauses the transfer while the caller has not
// taken what is buffered. Idle (multi, easy) pairs are kept per thread; the
// multi handle holds the kept-alive connection, so a thread that sends request
// after request to one host reuses one connection.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rate_limit.h"
#include "common/shown.h"
#include "common/try_number.h"
#include "nimbra/http.h"

namespace nimbra {
namespace {

// Where the debug lines go; set once before any request.
std::function<void(const std::string&)> debugSink;
bool debugHeaders = false;

// "2027-01-03T08:31:10.123Z"
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];  // room for any int the fields could hold, as the compiler checks
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return buf;
}

// Bytes buffered from the wire before the transfer is paused.
constexpr size_t kBodyBufferCap = 256 * 1024;
constexpr long kReceiveBufferSize = 128 * 1024;
constexpr long kUploadBufferSize = 256 * 1024;
constexpr size_t kMaxIdlePerThread = 16;
constexpr long kMaxRedirects = 10;

// What the easy handle was set up for: a request of the same client and
// the same shape (method, body) reuses those settings and changes only what
// each request has of its own, with no reset of the handle.
struct Shape {
  uint64_t client = 0;  // 0: not set up
  std::string method;
  bool hasBody = false;
  int length = 0;  // sign of the declared body length
  bool operator==(const Shape&) const = default;
};

struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Shape shape;
};

void destroyConn(Conn c) {
  if (c.multi) curl_multi_cleanup(c.multi);
  if (c.easy) curl_easy_cleanup(c.easy);
}

struct IdlePool {
  std::vector<Conn> idle;
  ~IdlePool() {
    for (auto& c : idle) destroyConn(c);
  }
};

thread_local IdlePool tlsPool;

Conn takeConn() {
  if (!tlsPool.idle.empty()) {
    Conn c = tlsPool.idle.back();
    tlsPool.idle.pop_back();
    return c;
  }
  return Conn{curl_multi_init(), curl_easy_init(), {}};
}

void giveBack(Conn c) {
  if (tlsPool.idle.size() >= kMaxIdlePerThread) {
    destroyConn(c);
    return;
  }
  tlsPool.idle.push_back(c);
}

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A certificate or TLS failure in words that name it; empty for others.
std::string tlsProblem(CURLcode code, const char* detail) {
  std::string d = detail;
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    const std::string problem = "SSL certificate problem: ";
    if (d.rfind(problem, 0) == 0) return "certificate verify failed: " + d.substr(problem.size());
    auto h = d.find("target host name '");
    if (h != std::string::npos) {
      std::string host = d.substr(h + 18);
      if (!host.empty() && host.back() == '\'') host.pop_back();
      return "certificate verify failed: the certificate does not name the host " + host;
    }
    return d.empty() ? std::string() : "certificate verify failed: " + d;
  }
  bool tlsCode = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER ||
                 code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CRL_BADFILE || code == CURLE_SSL_ISSUER_ERROR;
  return tlsCode ? d : std::string();
}

// Trust as the platform's default lookup has it: SSL_CERT_FILE (a bundle) and
// SSL_CERT_DIR (hashed directories) replace the system's file and directory.
std::string envSetting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A plain decimal that fits in a signed 64-bit number.
bool fitsInt64(const std::string& v) {
  if (v.empty() || v.size() > 19) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return v.size() < 19 || v <= "9223372036854775807";
}

struct Transfer {
  Conn conn;
  bool attached = false;  // easy handle added to the multi handle
  bool released = false;  // conn given back or destroyed
  std::string method, url;
  common::Reader* reqBody = nullptr;
  common::RateLimiter* limiter = nullptr;  // not owned; may be null
  int64_t uploadLeft = -1;  // declared request body bytes not yet sent; -1 unknown
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  common::Error readErr;
  bool overlong = false;  // the body had more than its declared length
  std::string answerFault;  // what was wrong with the answer's head
  bool sendOnce = false;     // not GET or HEAD: never sent a second time
  int connects = 0;          // connections the request was about to go out on
  std::chrono::steady_clock::duration idleLimit{};  // zero: no limit
  std::chrono::steady_clock::duration idle{};       // spent waiting with nothing moving
  uint64_t moved = 0;        // callbacks that moved bytes
  // For the debug line.
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  int tryNumber = 1;
  std::vector<std::pair<std::string, std::string>> sentHeaders;

  int status = 0;
  Header respHeaders;
  bool headerDone = false;
  bool gotBody = false;
  std::string buf;
  size_t bufPos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Transfer() { release(false); }

  size_t pending() const { return buf.size() - bufPos; }
  bool ready() const { return headerDone || gotBody || done; }

  // Gives the connection back for reuse when the exchange ended cleanly,
  // otherwise drops it so that no half-read connection is reused.
  void release(bool reusable) {
    if (released) return;
    released = true;
    if (debugSink && conn.easy) debugLine();
    if (attached) {
      curl_multi_remove_handle(conn.multi, conn.easy);
      attached = false;
    }
    if (headers) {
      curl_slist_free_all(headers);
      headers = nullptr;
    }
    if (reusable) {
      giveBack(conn);
    } else {
      destroyConn(conn);
    }
    conn = Conn{};
  }

  // One line for the exchange that ends now, and its headers when asked.
  void debugLine() {
    curl_off_t up = 0, down = 0;
    long connects = 0;
    curl_easy_getinfo(conn.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(conn.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(conn.easy, CURLINFO_NUM_CONNECTS, &connects);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::string outcome;
    if (done && result != CURLE_OK) {
      outcome = "failed (" + (answerFault.empty() ? std::string(curl_easy_strerror(result)) : answerFault) + ")";
    } else if (status > 0) {
      outcome = std::to_string(status) + (done ? "" : " (answer not read to its end)");
    } else {
      outcome = "no answer";
    }
    std::string line = utcNow() + " " + method + " " + redactedURL(url) + " " + outcome + " sent=" +
                       std::to_string(up) + " received=" + std::to_string(down) + " " + std::to_string(took) +
                       "ms connection=" + (connects > 0 ? "new" : "reused") + " try=" + std::to_string(tryNumber);
    if (debugHeaders) {
      for (const auto& [k, v] : sentHeaders) line += "\n  > " + k + ": " + redactedHeader(k, v);
      for (const auto& [k, vs] : respHeaders) {
        for (const auto& v : vs) line += "\n  < " + k + ": " + redactedHeader(k, v);
      }
    }
    debugSink(line);
  }

  void readInfo() {
    CURLMsg* m;
    int left = 0;
    while ((m = curl_multi_info_read(conn.multi, &left))) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == conn.easy) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // One round of work on the wire, waiting for activity when nothing moved.
  // forHeaders: the caller waits for the response head, not for body bytes.
  void step(bool forHeaders) {
    const uint64_t before = moved;
    const auto start = std::chrono::steady_clock::now();
    int running = 0;
    curl_multi_perform(conn.multi, &running);
    readInfo();
    if (!(done || paused || pending() > 0 || (forHeaders && ready()))) {
      curl_multi_poll(conn.multi, nullptr, 0, 1000, nullptr);
    }
    // Only time spent here waiting counts: a caller that takes its time
    // between reads holds the transfer still on purpose.
    if (moved != before || done) {
      idle = {};
      return;
    }
    idle += std::chrono::steady_clock::now() - start;
    if (idleLimit.count() > 0 && idle >= idleLimit) {
      done = true;
      result = CURLE_OPERATION_TIMEDOUT;
      answerFault = "no data moved for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idleLimit).count()) +
                    " seconds (idle timeout, TESK_IDLE_TIMEOUT)";
    }
  }

  // Called for every connection the request is about to go out on: a
  // second one is libcurl's hidden retry after a reused connection died.
  // A body is rewound only to send it again, so the same refusal holds.
  static int onPrereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    if (++t->connects > 1 && t->sendOnce) {
      t->refuseResend();
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
  static int onSeek(void* ud, curl_off_t, int) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->sendOnce) return CURL_SEEKFUNC_CANTSEEK;
    t->refuseResend();
    return CURL_SEEKFUNC_FAIL;
  }
  void refuseResend() {
    answerFault = "the connection closed before any answer came; the request was not sent again";
  }

  common::Error failure() const {
    if (overlong) {
      return common::Error(std::make_shared<RequestError>(method, url, "request body is longer than its declared length"));
    }
    std::string what = answerFault.empty() ? curl_easy_strerror(result) : answerFault;
    if (std::string tls = tlsProblem(result, errbuf); answerFault.empty() && !tls.empty()) what = tls;
    return common::Error(std::make_shared<TransportError>(method, url, what, static_cast<int>(result),
                                                          readErr.ptr()));
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    t->gotBody = true;
    size_t pend = t->pending();
    if (pend > 0 && pend + len > kBodyBufferCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->bufPos > 0) {
      t->buf.erase(0, t->bufPos);
      t->bufPos = 0;
    }
    t->buf.append(p, len);
    ++t->moved;
    return len;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    ++t->moved;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new header block: an interim answer or a redirect came before.
      t->respHeaders.clear();
      t->headerDone = false;
      size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1)).c_str());
      return len;
    }
    if (line.empty()) {
      if (t->status >= 200) t->headerDone = true;  // not an interim answer
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string key = canonicalHeaderKey(trimSpace(line.substr(0, colon)));
    std::string value(trimSpace(line.substr(colon + 1)));
    // libcurl reads an answer whose length overflows until the connection
    // closes and calls a short body complete.
    if (key == "Content-Length" && !fitsInt64(value)) {
      t->answerFault = "invalid Content-Length \"" + value.substr(0, 32) + "\" in the answer";
      return 0;
    }
    t->respHeaders[key].push_back(std::move(value));
    return len;
  }

  static size_t onRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->reqBody) return 0;
    size_t cap = size * n;
    // Never more than the declared length: the rest would be taken for
    // the next request on the connection.
    if (t->uploadLeft >= 0 && static_cast<int64_t>(cap) > t->uploadLeft) cap = static_cast<size_t>(t->uploadLeft);
    if (t->limiter) cap = std::min(cap, t->limiter->quantum());
    if (cap == 0) return 0;
    size_t got = 0;
    common::Error e = t->reqBody->read(p, cap, &got);
    if (e) {
      t->readErr = e;
      return CURL_READFUNC_ABORT;
    }
    if (t->uploadLeft >= 0) {
      if (got == 0) {
        // The body ended before its declared length: the peer would wait
        // for the rest for ever.
        t->readErr = common::newError("request body ended " + std::to_string(t->uploadLeft) +
                                      " bytes before its declared length");
        return CURL_READFUNC_ABORT;
      }
      t->uploadLeft -= static_cast<int64_t>(got);
      // One extra read tells a body that grew past its declared length (a
      // file appended to during its upload). Those last bytes are held
      // back: the cut body is never completed and so never stored.
      char extra = 0;
      size_t more = 0;
      if (t->uploadLeft == 0 && !t->reqBody->read(&extra, 1, &more) && more > 0) {
        t->overlong = true;
        return CURL_READFUNC_ABORT;
      }
    }
    if (got > 0) ++t->moved;
    if (t->limiter) t->limiter->take(got);
    return got;
  }
};

class CurlBody : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { close(); }

  common::Error read(char* buf, size_t cap, size_t* n) override {
    *n = 0;
    if (!t_) return common::newError("read on closed response body");
    if (cap == 0) return {};
    for (;;) {
      if (t_->pending() > 0) {
        size_t k = std::min(cap, t_->pending());
        // Paid for as the caller takes them: a paused transfer stops
        // reading from the wire once its buffer is full.
        if (t_->limiter) {
          k = std::min(k, t_->limiter->quantum());
          t_->limiter->take(k);
        }
        std::memcpy(buf, t_->buf.data() + t_->bufPos, k);
        t_->bufPos += k;
        *n = k;
        return {};
      }
      if (t_->done) {
        if (t_->result != CURLE_OK) return t_->failure();
        t_->release(true);
        return {};
      }
      if (t_->paused) {
        t_->paused = false;
        curl_easy_pause(t_->conn.easy, CURLPAUSE_CONT);
        t_->readInfo();
        continue;
      }
      t_->step(false);
    }
  }

  void close() override {
    if (!t_) return;
    t_->release(t_->done && t_->result == CURLE_OK);
    t_.reset();
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlClient : public HTTPClient {
 public:
  explicit CurlClient(CurlOptions opts)
      : opts_(opts), caFile_(envSetting("SSL_CERT_FILE")), caDir_(envSetting("SSL_CERT_DIR")) {}

  common::Result<std::unique_ptr<Response>> send(const HTTPRequest& req) override {
    const bool follows = (req.method == "GET" && !req.body) || req.method == "HEAD";
    if (!follows) return sendOnce(req);
    // Reads follow their redirects here rather than inside libcurl: every
    // later hop carries the Host of its own target, credentials go to no
    // other origin than the first, and no hop leaves HTTPS for plain HTTP
    // (what arrived then could have been changed on the way).
    auto r = sendOnce(req);
    HTTPRequest hop = req;
    hop.host.clear();
    for (long n = 0;; ++n) {
      if (r.err) return r;
      const int st = r.value->StatusCode;
      const std::string loc = headerGet(r.value->Headers, "Location");
      if (st < 300 || st >= 400 || st == 304 || loc.empty()) return r;
      if (n == kMaxRedirects) return transportFailure(hop, CURLE_TOO_MANY_REDIRECTS);
      UrlParts from = urlParts(hop.url), to = urlParts(resolveLocation(hop.url, loc));
      if (to.url.empty()) return transportFailure(hop, CURLE_URL_MALFORMAT);
      if (to.scheme != "http" && to.scheme != "https") return transportFailure(hop, CURLE_UNSUPPORTED_PROTOCOL);
      r.value->body->close();
      if (from.scheme == "https" && to.scheme == "http") {
        return {nullptr, common::Error(std::make_shared<RequestError>(
                             hop.method, hop.url,
                             "redirect to \"" + common::escapeShown(to.url) +
                                 "\" refused: it leaves HTTPS for plain HTTP"))};
      }
      if (from.scheme != to.scheme || from.host != to.host || from.port != to.port) {
        std::erase_if(hop.headers, [](const auto& h) { return h.first == "Authorization" || h.first == "Cookie"; });
      }
      hop.url = to.url;
      r = sendOnce(hop);
    }
  }

 private:
  struct UrlParts {
    std::string url, scheme, host, port;
  };

  static std::string resolveLocation(const std::string& base, const std::string& loc) {
    std::string out;
    CURLU* u = curl_url();
    char* s = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) {
      out = s;
    }
    curl_free(s);
    curl_url_cleanup(u);
    return out;
  }

  static UrlParts urlParts(const std::string& url) {
    UrlParts p;
    CURLU* u = curl_url();
    if (!u || url.empty() || curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(u);
      return p;
    }
    p.url = url;
    auto get = [u](CURLUPart part, unsigned flags) {
      char* s = nullptr;
      std::string v;
      if (curl_url_get(u, part, &s, flags) == CURLUE_OK) v = s;
      curl_free(s);
      return v;
    };
    p.scheme = get(CURLUPART_SCHEME, 0);
    p.host = get(CURLUPART_HOST, 0);
    p.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    curl_url_cleanup(u);
    return p;
  }

  static common::Result<std::unique_ptr<Response>> transportFailure(const HTTPRequest& req, CURLcode code) {
    return {nullptr, common::Error(std::make_shared<TransportError>(req.method, req.url, curl_easy_strerror(code),
                                                                    static_cast<int>(code)))};
  }

  // What every request of this client has, set once on each handle.
  void setUp(CURL* e) const {
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, opts_.connectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // No proxy setting is made: libcurl takes https_proxy, http_proxy,
    // all_proxy and no_proxy (and the upper-case forms but HTTP_PROXY) from
    // the environment.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
  }

  common::Result<std::unique_ptr<Response>> sendOnce(const HTTPRequest& req) {
    common::Result<std::unique_ptr<Response>> out;
    auto t = std::make_unique<Transfer>();
    t->conn = takeConn();
    if (!t->conn.multi || !t->conn.easy) {
      out.err = common::Error(std::make_shared<TransportError>(req.method, req.url,
                                                                "out of memory", CURLE_OUT_OF_MEMORY));
      return out;
    }
    t->method = req.method.empty() ? "GET" : req.method;
    t->url = req.url;
    t->tryNumber = common::TryNumber::current();
    t->reqBody = req.body;
    t->limiter = opts_.limiter.get();
    t->uploadLeft = req.contentLength;
    t->sendOnce = t->method != "GET" && t->method != "HEAD";
    t->idleLimit = std::chrono::seconds(opts_.idleTimeoutSeconds);
    CURL* e = t->conn.easy;
    const bool hasBody = req.body != nullptr;
    Shape shape{serial_, t->method, hasBody, req.contentLength > 0 ? 1 : req.contentLength < 0 ? -1 : 0};
    // A handle set up for another client or another kind of request starts
    // from libcurl's defaults; otherwise only what differs is set below.
    if (!(t->conn.shape == shape)) {
      curl_easy_reset(e);
      setUp(e);
      t->conn.shape = std::move(shape);
    }
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());

    const std::string& m = t->method;
    if (m == "GET" && !hasBody) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (!hasBody || req.contentLength == 0) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.contentLength >= 0 ? req.contentLength : -1));
      }
    } else if (m == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      if (!hasBody || req.contentLength == 0) {
        t->reqBody = nullptr;
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
      } else if (req.contentLength > 0) {
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.contentLength));
      }
    } else {
      // Any other method: a body goes out with its length when known,
      // chunked otherwise.
      if (hasBody) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        if (req.contentLength >= 0) {
          curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.contentLength));
        }
      } else if (m != "GET") {
        // Servers expect a length on a bodiless DELETE or PATCH, too.
        t->headers = curl_slist_append(t->headers, "Content-Length: 0");
      }
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    bool haveAccept = false, haveType = false;
    for (const auto& [k, v] : req.headers) {
      std::string key = canonicalHeaderKey(k);
      // The length travels through the upload settings above.
      if (key == "Content-Length" || key == "Host") continue;
      if (key == "Accept") haveAccept = true;
      if (key == "Content-Type") haveType = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      t->headers = curl_slist_append(t->headers, (v.empty() ? key + ";" : key + ": " + v).c_str());
      if (debugSink && debugHeaders) t->sentHeaders.emplace_back(key, v);
    }
    if (debugSink && debugHeaders && !req.host.empty()) t->sentHeaders.emplace_back("Host", req.host);
    if (!haveAccept) t->headers = curl_slist_append(t->headers, "Accept:");
    // libcurl would call every POST a form otherwise.
    if (!haveType) t->headers = curl_slist_append(t->headers, "Content-Type:");
    t->headers = curl_slist_append(t->headers, "Expect:");
    if (!req.host.empty()) t->headers = curl_slist_append(t->headers, ("Host: " + req.host).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    if (curl_multi_add_handle(t->conn.multi, e) != CURLM_OK) {
      out.err = common::Error(std::make_shared<TransportError>(t->method, t->url, "cannot start transfer",
                                                                CURLE_FAILED_INIT));
      return out;
    }
    t->attached = true;
    while (!t->ready()) t->step(true);
    // A failure after the head arrived belongs to the body: the caller sees
    // the status and gets the failure when reading.
    if (t->done && t->result != CURLE_OK && !t->headerDone && !t->gotBody) {
      out.err = t->failure();
      t->release(true);
      return out;
    }
    auto resp = std::make_unique<Response>();
    resp->StatusCode = t->status;
    if (resp->StatusCode == 0) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      resp->StatusCode = static_cast<int>(code);
    }
    // The debug line shows them once the exchange ends.
    if (debugSink && debugHeaders) {
      resp->Headers = t->respHeaders;
    } else {
      resp->Headers = std::move(t->respHeaders);
    }
    resp->body = std::make_unique<CurlBody>(std::move(t));
    out.value = std::move(resp);
    return out;
  }

  CurlOptions opts_;
  std::string caFile_, caDir_;
  // Tells this client's handles from those another one set up.
  const uint64_t serial_ = nextClientSerial();

  static uint64_t nextClientSerial() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
};

}  // namespace

bool isConnectionFailure(const common::Error& err) {
  const auto* t = err.as<TransportError>();
  if (!t || t->cause()) return false;
  switch (t->curlCode()) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // a dead kept-alive connection, not sent again
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return true;
    default:
      return false;
  }
}

void setDebugSink(std::function<void(const std::string&)> sink, bool headers) {
  debugSink = std::move(sink);
  debugHeaders = headers;
}

std::shared_ptr<HTTPClient> newCurlHTTPClient(CurlOptions opts) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlClient>(opts);
}

}  // namespace nimbra

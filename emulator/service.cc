#include "service.h"

#include <sys/resource.h>
#include <sys/syscall.h>

#include "codec.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "exchange_state.h"

// cpp-httplib percent-decodes every request header value (and the path)
// before a handler sees it, which would change user metadata and the log.
// The library calls this through its PLT, so this definition replaces its
// own: handlers get the bytes as sent (they use the raw target anyway).
namespace httplib::detail {
std::string decode_url(const std::string& s, bool) { return s; }
}  // namespace httplib::detail

namespace emu {

thread_local Tally tl;
thread_local uint64_t tlConn = 0;

namespace {

// One thread per connection: keep-alive connections stay open for many
// requests and never wait for a pool slot.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    uint64_t id = ++next_;
    std::thread([fn = std::move(fn), id] {
      tlConn = id;
      fn();
    }).detach();
  }
  void shutdown() override {}

 private:
  static inline std::atomic<uint64_t> next_{0};
};

bool isConnection(int fd, const httplib::Request& req) {
  sockaddr_storage a{}, b{};
  socklen_t al = sizeof a, bl = sizeof b;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0) return false;
  auto port = [](const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) return int(ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port));
    if (s.ss_family == AF_INET6) return int(ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port));
    return -1;
  };
  return port(a) == req.local_port && port(b) == req.remote_port;
}

// The socket of the current connection, found by its two ports among the
// open descriptors. A connection keeps its thread, so the answer is kept.
int connectionSocket(const httplib::Request& req) {
  thread_local int cached = -1;
  if (cached >= 0 && isConnection(cached, req)) return cached;
  cached = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) {
      auto fd = parseInt(e->d_name);
      if (fd && *fd > 2 && *fd != dirfd(d) && isConnection(int(*fd), req)) {
        cached = int(*fd);
        break;
      }
    }
    ::closedir(d);
  }
  return cached;
}

void dropConnection(const httplib::Request& req) {
  int fd = connectionSocket(req);
  if (fd < 0) return;
  linger l{1, 0};  // reset rather than an orderly close
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

bool Exchange::headerTrue(const std::string& name) const { return lower(header(name)) == "true"; }

bool Exchange::bodyAnnounced() const {
  return has("Content-Length") || lower(header("Transfer-Encoding")).find("chunked") != std::string::npos;
}

bool Exchange::lengthValid() const {
  if (!has("Content-Length")) return true;
  std::string v = header("Content-Length");
  return !v.empty() && v.size() <= 18 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Exchange::streamBody(const std::function<bool(const char*, size_t)>& given) {
  bodyDone = true;
  // The "corrupt" fault: the body's first byte arrives changed.
  auto sink = [&](const char* d, size_t n) {
    if (!tl.corrupt || n == 0) return given(d, n);
    tl.corrupt = false;
    std::string changed(d, n);
    changed[0] = char(changed[0] ^ 0x20);
    return given(changed.data(), n);
  };
  if (!reader) {
    if (!req.body.empty()) return sink(req.body.data(), req.body.size());
    return true;
  }
  // Without a length or chunked coding a request has no body (httplib would
  // wait for the connection to close).
  if (!bodyAnnounced()) return true;
  // A refusing sink does not stop the reading: the rest of the body is
  // drained so that the next request on the connection starts in place.
  bool refused = false;
  auto feed = [&](const char* d, size_t n) {
    tl.reqBytes += n;
    if (!refused && !sink(d, n)) refused = true;
  };
  bool chunked = lower(header("Transfer-Encoding")).find("chunked") != std::string::npos;
  auto length = chunked ? std::nullopt : parseInt(header("Content-Length"));
  if (!length || *length < kDirectBody || !plainSocket) {
    int status = res.status;
    bool ok = (*reader)([&](const char* d, size_t n) {
      feed(d, n);
      return true;
    });
    res.status = status;  // a failure is answered by the caller
    // A body that broke off leaves the connection out of step.
    if (!ok) tl.closeAfter = true;
    return ok && !refused;
  }
  // httplib hands bodies over in 4 KiB reads, each after a poll, which caps
  // uploads at a few hundred MiB/s. Its first read empties what it buffered
  // along with the headers; from then on the socket holds exactly the rest
  // of the body, which is read here in large pieces. Under TLS the socket
  // carries records, so the body always goes through httplib there.
  uint64_t got = 0;
  int fd = -1;
  bool first = true;
  int status = res.status;
  bool ok = (*reader)([&](const char* d, size_t n) {
    feed(d, n);
    got += n;
    if (first && got < uint64_t(*length)) fd = connectionSocket(req);
    first = false;
    return fd < 0;  // false hands the rest of the body to the loop below
  });
  res.status = status;  // httplib marks the stop as a bad request
  if (fd < 0) {
    if (!ok) tl.closeAfter = true;
    return ok && !refused;
  }
  std::vector<char> buf(1 << 20);
  while (got < uint64_t(*length)) {
    pollfd p{fd, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 60000) <= 0
                    ? -1
                    : ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), uint64_t(*length) - got), 0);
    if (n <= 0) {
      tl.closeAfter = true;
      return false;
    }
    got += uint64_t(n);
    feed(buf.data(), size_t(n));
  }
  return !refused;
}

bool Exchange::readBody(std::string& out, size_t limit) {
  bool tooLarge = false;
  bool ok = streamBody([&](const char* d, size_t n) {
    if (out.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    out.append(d, n);
    return true;
  });
  if (tooLarge) {
    res.status = 413;
    return false;
  }
  if (!ok) res.status = 400;
  return ok;
}

void Exchange::drain() {
  if (bodyDone) return;
  streamBody([](const char*, size_t) { return true; });
}

Service::Service(Options opts) : opts_(std::move(opts)), store_(opts_.root) {
  std::random_device rd;
  idSalt_ = (uint64_t(rd()) << 32) ^ rd();
  for (auto& u : opts_.users) store_.ensureBucket(u.bucket);
  // Files already in the root are counted now; later ones by hand, on a recount.
  for (auto& u : opts_.users) store_.usage(u.bucket);
  logOk_ = opts_.logPath.empty() || log_.open(opts_.logPath);
  for (auto& f : opts_.faults)
    if (auto r = parseFaultRule(f)) faults_.add(*r);
  if (opts_.tlsCert.empty()) svr_ = std::make_unique<httplib::Server>();
  else svr_ = std::make_unique<httplib::SSLServer>(opts_.tlsCert.c_str(), opts_.tlsKey.c_str());
  setupServer();
  digester_ = std::thread([this] {
    // Behind the threads that receive: the digest may lag, an answer not.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    while (auto uuid = toDigest_.recv()) {
      std::shared_ptr<Assembly> a;
      {
        std::lock_guard l(mu_);
        auto it = uploads_.find(*uuid);
        if (it != uploads_.end()) a = it->second.assembly;
      }
      if (!a) continue;
      std::lock_guard al(a->mu);
      if (a->fd >= 0) digestHeldParts(*a, *uuid, true);
    }
  });
}

Service::~Service() {
  toDigest_.close();
  if (digester_.joinable()) digester_.join();
  std::unique_lock l(pendMu_);
  pendCv_.wait(l, [&] { return finishers_ == 0; });
}

std::string Service::newId() {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%08llx", (unsigned long long)idSalt_,
                (unsigned long long)(++idSeq_));
  return buf;
}

void Service::error(Exchange& x, int status, const std::string& msg) {
  x.res.status = status;
  x.res.headers.erase("Content-Type");
  x.res.body.clear();
  if (x.isHead()) return;
  nlohmann::json j = {{"code", status * 100000 + 1}, {"msg", msg}, {"id", newId()}};
  x.res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void Service::json(Exchange& x, int status, const nlohmann::json& body) {
  x.res.status = status;
  x.res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

const User* Service::findUser(const std::string& bucket, const std::string& op) const {
  for (auto& u : opts_.users)
    if (u.bucket == bucket && u.op == op) return &u;
  return nullptr;
}

bool Service::bucketKnown(const std::string& bucket) const {
  for (auto& u : opts_.users)
    if (u.bucket == bucket) return true;
  return false;
}

bool Service::checkDate(Exchange& x) {
  auto t = parseHttpDate(x.header("Date"));
  if (!t) {
    error(x, 401, "missing or malformed date");
    return false;
  }
  auto now = std::time(nullptr);
  if (*t < now - 15 * 60 || *t > now + 15 * 60) {
    error(x, 401, "date offset error");
    return false;
  }
  return true;
}

bool Service::authRest(Exchange& x) {
  if (opts_.noAuth) {
    store_.ensureBucket(x.bucket);
    return true;
  }
  if (!bucketKnown(x.bucket)) {
    error(x, 401, "bucket not exist");
    return false;
  }
  if (!checkDate(x)) return false;
  std::string auth = x.header("Authorization");
  if (auth.rfind("Nimbra ", 0) != 0) {
    error(x, 401, "need authorization");
    return false;
  }
  auto colon = auth.find(':', 7);
  if (colon == std::string::npos) {
    error(x, 401, "malformed authorization");
    return false;
  }
  const User* u = findUser(x.bucket, auth.substr(7, colon - 7));
  if (!u) {
    error(x, 401, "operator not exist");
    return false;
  }
  std::string sig = auth.substr(colon + 1);
  const std::string& target = x.req.target;
  std::string date = x.header("Date");
  std::string md5 = x.header("Content-MD5");
  std::string toSign;
  for (const std::string* p : std::initializer_list<const std::string*>{&x.req.method, &target, &date, &md5}) {
    if (p->empty()) continue;
    if (!toSign.empty()) toSign += '&';
    toSign += *p;
  }
  if (sig == base64Encode(hmacSha1(u->passwordMd5, toSign))) {
    x.user = u;
    x.unified = true;
    return true;
  }
  std::string length = x.has("Content-Length") ? x.header("Content-Length") : "0";
  if (sig == md5Hex(x.req.method + "&" + target + "&" + date + "&" + length + "&" + u->passwordMd5)) {
    x.user = u;
    return true;
  }
  error(x, 401, "sign error");
  return false;
}

void Service::setupServer() {
  svr_->new_task_queue = [] { return new ConnectionQueue; };
  svr_->set_keep_alive_max_count(1000000);
  svr_->set_keep_alive_timeout(60);
  svr_->set_read_timeout(60);
  svr_->set_write_timeout(60);
  svr_->set_tcp_nodelay(true);
  // The library listens with a backlog of 5: a burst of parallel clients
  // overflows it and the dropped connections retry a second later. The
  // socket is kept here and listened on again with the system's maximum.
  svr_->set_socket_options([this](socket_t s) {
    httplib::default_socket_options(s);
    listenFd_ = s;
  });

  // Every path of every method goes through handle(); routes by regex would
  // see the decoded path only.
  const std::string all = "[\\s\\S]*";
  auto plain = [this](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); };
  auto withBody = [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    handle(q, r, &c);
  };
  svr_->Get(all, plain);
  svr_->Options(all, plain);
  svr_->Post(all, withBody);
  svr_->Put(all, withBody);
  svr_->Patch(all, withBody);
  svr_->Delete(all, withBody);
  // Bodyless requests of the content-reader methods arrive here.
  svr_->Post(all, plain);
  svr_->Put(all, plain);
  svr_->Patch(all, plain);
  svr_->Delete(all, plain);

  // httplib's own refusals (bad request line, bad range syntax, unknown
  // method) get the service's JSON body too.
  svr_->set_error_handler([this](const httplib::Request& q, httplib::Response& r) {
    if (q.method == "HEAD" || !r.body.empty() || r.has_header("Content-Length")) return;
    nlohmann::json j = {{"code", r.status * 100000 + 2}, {"msg", r.status == 416 ? "invalid range" : r.status == 404 ? "not found" : "bad request"},
                        {"id", newId()}};
    r.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  });
  svr_->set_exception_handler([this](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
    r.status = 500;
    nlohmann::json j = {{"code", 50000001}, {"msg", "internal error"}, {"id", newId()}};
    r.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  });
  // Only what never reached handle() (httplib's own refusals) and answers
  // whose body failed midway are logged here.
  svr_->set_logger([this](const httplib::Request& q, const httplib::Response& r) {
    if (!tl.noLog) {
      if (!tl.pending) {
        tl.pending = logEntry(q, r.status);
        finishLog(q.method == "HEAD" ? 0 : r.body.size());
      } else {
        finishLog(tl.respBytes);
      }
    }
    // httplib ignores a handler's "Connection: close"; the logger runs
    // once the answer is written.
    if (tl.closeAfter)
      if (int fd = connectionSocket(q); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    tl = Tally{};
  });
}

nlohmann::json Service::logEntry(const httplib::Request& q, int status) const {
  nlohmann::json headers = nlohmann::json::object();
  for (auto& [k, v] : q.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    if (headers.contains(k)) headers[k] = headers[k].get<std::string>() + ", " + v;
    else headers[k] = v;
  }
  nlohmann::json e = {{"method", q.method},
                      {"target", q.target},
                      {"headers", headers},
                      {"status", tl.reset ? 0 : status},
                      {"req_bytes", tl.reqBytes + (tl.readerUsed ? 0 : q.body.size())},
                      {"conn", tlConn},
                      {"time", double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) /
                                   1000.0}};
  if (!tl.fault.empty()) e["fault"] = tl.fault;
  return e;
}

void Service::finishLog(uint64_t respBytes) {
  if (!tl.pending || tl.logged || tl.noLog) return;
  tl.logged = true;
  (*tl.pending)["resp_bytes"] = respBytes;
  log_.write(*tl.pending);
}

void Service::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  // Ranges are answered here, not by httplib (which would also cut error bodies).
  const_cast<httplib::Request&>(req).ranges.clear();
  tl.readerUsed = reader != nullptr;
  // A delayed request counts until its handling is over.
  struct DelayedCount {
    std::atomic<int>* n = nullptr;
    ~DelayedCount() {
      if (n) --*n;
    }
  } delayedCount;
  Exchange x{req, res, reader};
  x.plainSocket = opts_.tlsCert.empty();
  auto q = req.target.find('?');
  x.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) {
    x.hasQuery = true;
    x.query = req.target.substr(q + 1);
  }
  if (!x.lengthValid()) {
    // Where such a body ends cannot be known: answer and close.
    x.bodyDone = true;
    error(x, 400, "invalid Content-Length");
    res.set_header("Connection", "close");
    tl.closeAfter = true;
    tl.pending = logEntry(req, res.status);
    finishLog(res.body.size());
    return;
  }
  if (x.rawPath.rfind("/_emulator/", 0) == 0) {
    tl.noLog = true;
    admin(x);
    x.drain();
    return;
  }
  auto decoded = percentDecode(x.rawPath);
  x.path = decoded ? *decoded : x.rawPath;

  if (auto f = faults_.take(req.method, {x.rawPath, x.path})) {
    switch (f->kind) {
      case Fault::Reset:
        tl.fault = "reset";
        tl.reset = true;
        // Logged first: a client that sees the reset must find its line.
        tl.pending = logEntry(req, 0);
        finishLog(0);
        dropConnection(req);
        res.status = 500;
        return;
      case Fault::Status:
        tl.fault = std::to_string(f->value);
        x.drain();
        error(x, f->value, "injected fault");
        tl.pending = logEntry(req, res.status);
        finishLog(res.body.size());
        return;
      case Fault::Delay:
        tl.fault = "delay=" + std::to_string(f->value);
        ++delayed_;
        delayedCount.n = &delayed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(f->value));
        break;
      case Fault::Hold: {
        tl.fault = "hold";
        ++delayed_;
        delayedCount.n = &delayed_;
        // A release counts this request out of held_ as it lets it go.
        std::unique_lock<std::mutex> lk(holdMu_);
        const uint64_t release = releases_;
        ++held_;
        holdCv_.wait(lk, [&] { return releases_ != release || stopping_; });
        break;
      }
      case Fault::Cut:
        tl.fault = "cut=" + std::to_string(f->value);
        tl.cut = f->value;
        break;
      case Fault::Corrupt:
        tl.fault = "corrupt";
        tl.corrupt = true;
        break;
      case Fault::Flip:
        tl.fault = "flip=" + std::to_string(f->value);
        tl.flip = f->value;
        break;
    }
  }

  if (!decoded) {
    x.drain();
    error(x, 400, "malformed path escape");
  } else {
    dispatch(x);
    x.drain();
  }
  // A streamed body is changed as it is sent (sendObject); a body held
  // whole is changed here.
  if (tl.flip && size_t(*tl.flip) < res.body.size()) res.body[size_t(*tl.flip)] ^= char(0xff);
  if (tl.cut && !res.body.empty()) {
    // Headers as they are, then only the first N bytes of the body.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    int64_t cut = *tl.cut;
    res.set_content_provider(body->size(), type, [this, body, cut](size_t off, size_t, httplib::DataSink& sink) {
      size_t n = size_t(std::max<int64_t>(0, cut - int64_t(off)));
      n = std::min(n, body->size() - off);
      finishLog(off + n);
      if (n > 0) sink.write(body->data() + off, n);
      tl.respBytes += n;
      return false;
    });
  }
  if (tl.noLog) return;
  tl.pending = logEntry(req, res.status);
  if (x.isHead() || !res.content_provider_) finishLog(x.isHead() ? 0 : res.body.size());
}

void Service::dispatch(Exchange& x) {
  const std::string& p = x.path;
  if (p.rfind("/_www/", 0) == 0) return www(x);
  if (p == "/purge/" || p == "/purge") return purge(x);
  if (p == "/pretreatment/" || p == "/status/" || p == "/result/" || p == "/pretreatment" || p == "/status" ||
      p == "/result")
    return processing(x);
  rest(x);
}

void Service::admin(Exchange& x) {
  if (x.rawPath == "/_emulator/recount") {
    if (x.req.method != "POST") return error(x, 405, "method not allowed");
    return json(x, 200, {{"usage", store_.recount()}});
  }
  if (x.rawPath == "/_emulator/release") {
    if (x.req.method != "POST") return error(x, 405, "method not allowed");
    int released = 0;
    {
      std::lock_guard<std::mutex> lk(holdMu_);
      released = held_;
      held_ = 0;
      ++releases_;
    }
    holdCv_.notify_all();
    return json(x, 200, {{"released", released}});
  }
  if (x.rawPath == "/_emulator/delayed") {
    if (x.req.method != "GET") return error(x, 405, "method not allowed");
    int held = 0;
    {
      std::lock_guard<std::mutex> lk(holdMu_);
      held = held_;
    }
    return json(x, 200, {{"delayed", delayed_.load()}, {"held", held}});
  }
  if (x.rawPath != "/_emulator/faults") return error(x, 404, "no such admin path");
  if (x.req.method == "DELETE") {
    faults_.clear();
    return json(x, 200, {{"faults", 0}});
  }
  if (x.req.method != "POST") return error(x, 405, "method not allowed");
  std::string body;
  if (!x.readBody(body, 4096)) return error(x, 400, "bad body");
  auto r = parseFaultRule(body);
  if (!r) return error(x, 400, "bad fault rule: " + body);
  faults_.add(*r);
  json(x, 200, {{"added", body}});
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool Service::relisten() {
  int fd = listenFd_;
  int on = 0;
  socklen_t len = sizeof on;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on) return false;
  return ::listen(fd, SOMAXCONN) == 0;
}

int Service::run() {
  if (!logOk_) {
    std::fprintf(stderr, "nimbra-emulator: cannot open the log %s\n", opts_.logPath.c_str());
    return 1;
  }
  if (!svr_->is_valid()) {
    std::fprintf(stderr, "nimbra-emulator: cannot load the TLS certificate %s or its key %s\n", opts_.tlsCert.c_str(),
                 opts_.tlsKey.c_str());
    return 1;
  }
  if (!isLoopbackHost(opts_.host)) {
    std::fprintf(stderr,
                 "nimbra-emulator: warning: %s is not a loopback address: other machines may reach this test "
                 "service%s and its test logins\n",
                 opts_.host.c_str(), opts_.tlsCert.empty() ? ", its plain HTTP" : "");
  }
  int port = opts_.port;
  if (port == 0) {
    port = svr_->bind_to_any_port(opts_.host);
    if (port <= 0) {
      std::fprintf(stderr, "nimbra-emulator: cannot listen on %s\n", opts_.host.c_str());
      return 1;
    }
  } else if (!svr_->bind_to_port(opts_.host, port)) {
    std::fprintf(stderr, "nimbra-emulator: cannot listen on %s:%d\n", opts_.host.c_str(), port);
    return 1;
  }
  if (!relisten()) {
    std::fprintf(stderr, "nimbra-emulator: cannot raise the listen backlog\n");
    return 1;
  }
  std::printf("listening on %s://%s:%d\n", opts_.tlsCert.empty() ? "http" : "https", opts_.host.c_str(), port);
  std::fflush(stdout);
  svr_->listen_after_bind();
  return 0;
}

void Service::stop() {
  {
    std::lock_guard<std::mutex> lk(holdMu_);
    stopping_ = true;
    held_ = 0;
  }
  holdCv_.notify_all();
  svr_->stop();
}

}  // namespace emu

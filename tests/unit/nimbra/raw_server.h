// A tiny HTTP/1.1 server on 127.0.0.1 for transport tests that must see or
// shape the exact bytes on the wire (chunked bodies, bodies that stall or
// break off, non-JSON error bodies, redirects).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rawtest {

struct RawRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::string> headerLines;        // as received, without CRLF
  std::string body;                            // decoded when chunked
  bool chunked = false;
  int conn = 0;  // connection number, from 1
};

// What to send back: raw bytes, then keep the connection or close it. A
// writer, when set, is called instead and gets the socket.
struct RawReply {
  std::string bytes;
  bool close = false;
  std::function<void(int fd)> writer;
};

inline RawReply reply(int status, const std::string& reason, const std::string& body,
                      const std::vector<std::string>& extra = {}) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : extra) s += h + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return RawReply{s, false, nullptr};
}

// A listening socket on 127.0.0.1 with a port the system picked.
inline int listenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that refuses every connection for as long as the
// returned socket stays open: it is bound, so no other server can take it,
// but never listens.
inline int refusingLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A connection whose peer stops sending (a body shorter than announced, a
// chunked body where a length was due) ends after a few seconds instead of
// holding the test until its timeout.
inline void boundReads(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

class RawServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = listenLoopback(64, &port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  std::vector<RawRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return reqs_;
  }
  int connections() const { return conns_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      boundReads(c);
      int id = ++conns_;
      std::lock_guard<std::mutex> lk(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c, id] { serve(c, id); });
    }
  }

  // Reads until the buffer holds n bytes; false at the end of the stream.
  static bool fill(int c, std::string& buf, size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      ssize_t k = ::recv(c, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buf.append(tmp, size_t(k));
    }
    return true;
  }
  static bool readLine(int c, std::string& buf, std::string& line) {
    for (;;) {
      size_t p = buf.find("\r\n");
      if (p != std::string::npos) {
        line = buf.substr(0, p);
        buf.erase(0, p + 2);
        return true;
      }
      if (!fill(c, buf, buf.size() + 1)) return false;
    }
  }

  void serve(int c, int id) {
    std::string buf;
    for (;;) {
      RawRequest r;
      r.conn = id;
      std::string line;
      if (!readLine(c, buf, line)) break;
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      r.method = line.substr(0, sp1);
      r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      bool ok = true;
      while ((ok = readLine(c, buf, line)) && !line.empty()) {
        r.headerLines.push_back(line);
        size_t colon = line.find(':');
        std::string k = line.substr(0, colon);
        for (char& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers[k] = v;
      }
      if (!ok) break;
      if (r.headers.count("transfer-encoding") && r.headers["transfer-encoding"] == "chunked") {
        r.chunked = true;
        for (;;) {
          if (!readLine(c, buf, line)) return finish(c);
          size_t n = std::stoul(line, nullptr, 16);
          if (!fill(c, buf, n + 2)) return finish(c);
          r.body += buf.substr(0, n);
          buf.erase(0, n + 2);
          if (n == 0) break;
        }
      } else if (r.headers.count("content-length")) {
        size_t n = std::stoul(r.headers["content-length"]);
        if (!fill(c, buf, n)) return finish(c);
        r.body = buf.substr(0, n);
        buf.erase(0, n);
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        reqs_.push_back(r);
      }
      RawReply rep = handler_(r);
      if (rep.writer) {
        rep.writer(c);
      } else if (!sendAll(c, rep.bytes)) {
        break;
      }
      if (rep.close) break;
    }
    finish(c);
  }

  void finish(int c) {
    ::shutdown(c, SHUT_RDWR);
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == c) {
        open_.erase(it);
        break;
      }
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> conns_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<RawRequest> reqs_;
};

}  // namespace rawtest

namespace rawtest {

// Answers each request's head at once, before reading its body, as a server
// may that decides on the headers alone. Only then is the body read (by its
// Content-Length) and the answer's body sent. One request per connection.
class EarlyAnswerServer {
 public:
  EarlyAnswerServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = listenLoopback(16, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EarlyAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request body as received (complete when the answer went out).
  std::string received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    boundReads(c);
    std::string buf;
    char tmp[65536];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = ::recv(c, tmp, sizeof tmp, 0);
      if (k <= 0) return (void)::close(c);
      buf.append(tmp, size_t(k));
    }
    std::string head = buf.substr(0, headEnd);
    for (char& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    size_t cl = head.find("\r\ncontent-length:");
    size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17));
    buf.erase(0, headEnd + 4);
    sendAll(c, "HTTP/1.1 " + std::to_string(status_) + " OK\r\nContent-Length: " +
                   std::to_string(body_.size()) + "\r\n\r\n");
    while (buf.size() < want) {
      ssize_t k = ::recv(c, tmp, sizeof tmp, 0);
      if (k <= 0) break;
      buf.append(tmp, size_t(k));
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      received_ = buf;
    }
    sendAll(c, body_);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

}  // namespace rawtest

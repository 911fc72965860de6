// A minimal HTTP/1.1 server on 127.0.0.1 that records every request whole
// (body included, chunked bodies decoded) and answers each with a canned
// reply, one request per connection. For checks the emulator's log cannot
// show: exact request bodies and multipart form contents.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transfertest {

struct CapturedRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
};

class CaptureServer {
 public:
  // extraHeaders: whole header lines, each ending in "\r\n".
  explicit CaptureServer(int status = 200, std::string body = "{}",
                         std::string contentType = "application/json", std::string extraHeaders = "")
      : status_(status),
        replyBody_(std::move(body)),
        contentType_(std::move(contentType)),
        extraHeaders_(std::move(extraHeaders)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~CaptureServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + hostPort(); }

  std::vector<CapturedRequest> requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return reqs_;
  }
  int connections() const { return connections_.load(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      serve(c);
      ::close(c);
    }
  }

  bool fill(int c, std::string& buf) {
    char tmp[65536];
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    return true;
  }

  void serve(int c) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(c, buf)) return;
    }
    CapturedRequest r;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[k] = v;
    }
    if (r.headers.count("expect")) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(c, cont.data(), cont.size(), MSG_NOSIGNAL);
    }
    if (r.headers.count("content-length")) {
      size_t want = std::stoull(r.headers["content-length"]);
      while (buf.size() < want)
        if (!fill(c, buf)) break;
      r.body = buf.substr(0, want);
    } else if (r.headers["transfer-encoding"] == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t e;
        while ((e = buf.find("\r\n")) == std::string::npos)
          if (!fill(c, buf)) return;
        size_t n = std::stoul(buf.substr(0, e), nullptr, 16);
        buf.erase(0, e + 2);
        while (buf.size() < n + 2)
          if (!fill(c, buf)) return;
        r.body += buf.substr(0, n);
        buf.erase(0, n + 2);
        if (n == 0) break;
      }
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      reqs_.push_back(r);
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: " + contentType_ +
                        "\r\nContent-Length: " + std::to_string(replyBody_.size()) +
                        "\r\nConnection: close\r\n" + extraHeaders_ + "\r\n" + replyBody_;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1, port_ = 0;
  int status_;
  std::string replyBody_, contentType_, extraHeaders_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<CapturedRequest> reqs_;
  std::thread thread_;
};

}  // namespace transfertest

/*
 * Runs two loopback servers on background threads, so that a test can point real clients at them
 * and then read what arrived. The redirector leaves the protocol to httplib; the proxy works on
 * raw sockets, with one accepting thread and a worker thread for each connection. In both, serving
 * threads append to seen under mu and requests() copies it under the same lock, so it may be
 * called while traffic runs. The port is known before a constructor returns, so url() works at
 * once. Destructors stop and join the threads, which reach the Impl through a captured this.
 */
#include "support/test_servers.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace testsupport {

struct HttpsRedirector::Impl {
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<std::string> seen;

  Impl(const TestCertificates& certs, const std::string& target)
      : server(certs.certFile().c_str(), certs.keyFile().c_str()) {
    // Holds its own copy of target, because the handler outlives the constructor's argument.
    auto redirect = [this, target](const httplib::Request& req, httplib::Response& res) {
      {
        // Logged before the reply goes out, so a client that has its redirect also finds its
        // request in requests().
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(req.method + " " + req.path);
      }
      res.status = 302;
      res.set_header("Location", target + req.path);
    };
    server.Get(".*", redirect);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Bound and listening already: early connections wait in the backlog.
  }
  ~Impl() {
    // stop() makes listen_after_bind return; destroying the thread unjoined would end the program.
    server.stop();
    thread.join();
  }
};

HttpsRedirector::HttpsRedirector(const TestCertificates& certs, std::string target)
    : impl_(std::make_unique<Impl>(certs, target)) {}
HttpsRedirector::~HttpsRedirector() = default;

std::string HttpsRedirector::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<std::string> HttpsRedirector::requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

namespace {

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that kills the test program.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// A connection to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buf[65536];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // Ten seconds without traffic either way also end the relay.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(p[1 - i].fd, buf, size_t(n))) return;
    }
  }
}

// "127.0.0.1:PORT" -> PORT; 0 for any other authority.
int loopbackPort(const std::string& authority) {
  const std::string host = "127.0.0.1:";
  if (authority.rfind(host, 0) != 0) return 0;
  try {
    return std::stoi(authority.substr(host.size()));
  } catch (...) {
    return 0;
  }
}

}  // namespace

struct TestProxy::Impl {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> seen;
  // Accepted sockets stay here until the destructor closes them. Workers only shut them down, so
  // no number in the list can be reused for another descriptor meanwhile.
  std::vector<int> open;
  std::vector<std::thread> workers;

  Impl() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    // sin_port was left 0, so the system chose the port; getsockname tells which.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    // Set before the shutdown, so that the accept loop, once woken, sees it and returns instead of
    // retrying.
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // Joined first: after this no socket or worker can be added to the lists.
    acceptor.join();
    {
      std::lock_guard<std::mutex> l(mu);
      // Wakes workers blocked on a client. The lock is released before they are joined, since
      // serve() takes it too and would otherwise deadlock.
      for (int c : open) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers) t.join();
    for (int c : open) ::close(c);
  }

  void acceptLoop() {
    while (!stopping) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) {
        if (stopping) return;
        continue;
      }
      // A client that never completes its request head frees its worker after ten silent seconds.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard<std::mutex> l(mu);
      open.push_back(c);
      workers.emplace_back([this, c] {
        serve(c);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  }

  void serve(int c) {
    std::string head;
    char ch;
    // Read byte by byte, so that nothing after the blank line is consumed: the first tunnel bytes
    // or a request body stay in the socket for relay().
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(c, &ch, 1, 0) != 1 || head.size() > 65536) return;
      head += ch;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(line);
    }
    // The target lies between the first and last space; a line with fewer than two spaces is
    // dropped unanswered.
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "CONNECT") {
      int up = loopbackPort(target) ? connectLoopback(loopbackPort(target)) : -1;
      if (up < 0) {
        const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        // The size less one leaves out the terminating NUL.
        sendAll(c, refused, sizeof refused - 1);
        return;
      }
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (sendAll(c, ok, sizeof ok - 1)) relay(c, up);
      ::close(up);
      return;
    }
    // An absolute address: sent on in origin form, one request only.
    const std::string scheme = "http://";
    if (target.rfind(scheme, 0) != 0) return;
    const size_t slash = target.find('/', scheme.size());
    const std::string authority = target.substr(scheme.size(), slash - scheme.size());
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    int up = loopbackPort(authority) ? connectLoopback(loopbackPort(authority)) : -1;
    if (up < 0) return;
    std::string rest = head.substr(line.size() + 2);
    // substr(sp2) keeps its leading space, as in " HTTP/1.1". Connection: close makes the server
    // hang up after its answer, which ends the relay.
    std::string out = method + " " + path + line.substr(sp2) + "\r\nConnection: close\r\n";
    // Headers but those about the proxy's own connection.
    size_t at = 0;
    // The blank line ending the head passes through as an empty header and so closes the new head
    // too.
    while (at < rest.size()) {
      size_t e = rest.find("\r\n", at);
      std::string h = rest.substr(at, e - at);
      at = e + 2;
      std::string lower = h;
      for (char& x : lower) x = char(std::tolower(static_cast<unsigned char>(x)));
      if (lower.rfind("connection:", 0) == 0 || lower.rfind("proxy-", 0) == 0) continue;
      out += h + "\r\n";
    }
    if (sendAll(up, out.data(), out.size())) relay(c, up);
    ::close(up);
  }
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {}
TestProxy::~TestProxy() = default;

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> TestProxy::requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

}  // namespace testsupport

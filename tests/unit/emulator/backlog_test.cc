// A burst of parallel clients: every connection is accepted at once. With a
// short listen backlog the connections past it are dropped and only retried
// by the client's kernel a second later; each retry is counted in the
// client socket's TCP_INFO, which is what is checked, not the time taken.
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using testsupport::Emulator;
using testsupport::TestCertificates;

namespace {

using Clock = std::chrono::steady_clock;

// Only a server that never answers takes this long.
constexpr std::chrono::seconds kPatience(20 * testsupport::kSlowdown);

// Opens n connections to the port at once and sends hello on each, then
// waits for the first answer bytes on all of them. Returns how many were
// answered without the kernel sending anything twice: on loopback a
// segment is sent again only when the server dropped it, as a full accept
// queue drops a connection's first one.
int answeredFirstTime(int port, int n, const std::string& hello) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> fds;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS
    fds.push_back({fd, POLLOUT, 0});
  }
  int answered = 0, pending = int(fds.size());
  const auto deadline = start + kPatience;
  while (pending > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (::poll(fds.data(), fds.size(), int(left)) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      if (p.events == POLLOUT) {
        // Connected (or failed): the request goes in one write.
        if (::send(p.fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size())) {
          p.events = POLLIN;
          continue;
        }
        ADD_FAILURE() << "connection failed: " << std::strerror(errno);
      } else {
        char b[1];
        tcp_info ti{};
        socklen_t len = sizeof ti;
        if (::recv(p.fd, b, 1, MSG_PEEK) != 1) {
          ADD_FAILURE() << "connection closed unanswered";
        } else if (::getsockopt(p.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
          ADD_FAILURE() << "no TCP_INFO: " << std::strerror(errno);
        } else if (ti.tcpi_total_retrans != 0) {
          ADD_FAILURE() << "answered after " << ti.tcpi_total_retrans << " segment(s) sent again";
        } else {
          ++answered;
        }
      }
      ::close(p.fd);
      p.fd = -p.fd - 1;
      --pending;
    }
  }
  for (auto& p : fds) {
    if (p.fd < 0) continue;
    ADD_FAILURE() << (p.events == POLLOUT ? "no connection" : "no answer") << " after " << kPatience.count() << " s";
    ::close(p.fd);
  }
  std::cout << answered << " of " << n << " answered at once in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
  return answered;
}

// A TLS client's first flight, made in memory; any server answers it with
// its own handshake bytes.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants to read the answer; the hello is written
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, size_t(n > 0 ? n : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

}  // namespace

TEST(EmulatorBacklog, SixtyFourConnectionsAtOnceAreAllAnsweredFirstTime) {
  Emulator emu;
  std::string get = "GET /_emulator/burst HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(answeredFirstTime(emu.port(), 64, get), 64);
}

TEST(EmulatorBacklog, SixtyFourConnectionsAtOnceOverTls) {
  TestCertificates certs;
  Emulator emu(certs.emulatorArgs());
  std::string hello = clientHello();
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(answeredFirstTime(emu.port(), 64, hello), 64);
}

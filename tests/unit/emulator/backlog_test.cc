// A burst of parallel clients: every connection is accepted at once. With a
// short listen backlog the connections past it are dropped and only retried
// by the client's kernel a second later.
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using testsupport::Emulator;
using testsupport::TestCertificates;

namespace {

using Clock = std::chrono::steady_clock;

// A dropped connection is retried after a second. Under a sanitizer the
// server answers several times slower, so the window is wider there, still
// short of that second.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kWindow(900);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::chrono::milliseconds kWindow(900);
#else
constexpr std::chrono::milliseconds kWindow(200);
#endif
#else
constexpr std::chrono::milliseconds kWindow(200);
#endif

// Opens n connections to the port at once and sends hello on each; counts
// those whose first answer bytes arrived within the window. The client does
// no work of its own per connection, so the count shows the server alone.
int answeredWithin(int port, int n, const std::string& hello, std::chrono::milliseconds window) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> fds;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS
    fds.push_back({fd, POLLOUT, 0});
  }
  int answered = 0;
  auto deadline = start + window;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || answered == n) break;
    if (::poll(fds.data(), fds.size(), int(left)) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      if (p.events == POLLOUT) {
        // Connected (or failed): the request goes in one write.
        if (::send(p.fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size())) p.events = POLLIN;
        else p.fd = -p.fd - 1;
      } else {
        char b[1];
        if (::recv(p.fd, b, 1, MSG_PEEK) == 1) ++answered;
        ::close(p.fd);
        p.fd = -p.fd - 1;
      }
    }
  }
  // When the late ones did come tells a dropped connection (a second or
  // more) from a slow server.
  auto patience = start + std::chrono::milliseconds(2500);
  for (auto& p : fds) {
    if (p.fd < 0) continue;
    pollfd q{p.fd, p.events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(patience - Clock::now()).count();
    bool came = ::poll(&q, 1, int(std::max<long>(0, left))) == 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ADD_FAILURE() << "late " << (p.events == POLLOUT ? "connection" : "answer") << ": "
                  << (came ? "came after " + std::to_string(ms) + " ms" : "none after 2.5 s");
  }
  for (auto& p : fds) ::close(p.fd < 0 ? -p.fd - 1 : p.fd);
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

TEST(EmulatorBacklog, SixtyFourConnectionsAtOnceAreAllAnsweredPromptly) {
  Emulator emu;
  std::string get = "GET /_emulator/burst HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(answeredWithin(emu.port(), 64, get, kWindow), 64);
}

TEST(EmulatorBacklog, SixtyFourConnectionsAtOnceOverTls) {
  TestCertificates certs;
  Emulator emu(certs.emulatorArgs());
  std::string hello = clientHello();
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(answeredWithin(emu.port(), 64, hello, kWindow), 64);
}

// The transport when the peer misbehaves: a kept connection that dies before
// the answer (no hidden second attempt but for GET and HEAD), a peer that
// goes silent (the idle timeout), and connection reuse under many workers.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/io.h"
#include "emu_helpers.h"
#include "nimbra/errors.h"
#include "nimbra/nimbra.h"
#include "raw_server.h"
#include "transfer_fixture.h"

namespace nimbra {
namespace {

using rawtest::RawReply;
using rawtest::RawRequest;
using rawtest::RawServer;
using rawtest::reply;

NimbraConfig faultCfgFor(const RawServer& srv, int64_t idle = 300) {
  NimbraConfig c = transfertest::configFor("127.0.0.1:" + std::to_string(srv.port()), {"b", "op", "pw"});
  c.IdleTimeoutSeconds = idle;
  return c;
}

// A body of unknown length that cannot be rewound.
class OnceReader : public common::Reader {
 public:
  explicit OnceReader(std::string data) : r_(std::move(data)) {}
  common::Error read(char* buf, size_t cap, size_t* n) override { return r_.read(buf, cap, n); }

 private:
  common::BytesReader r_;
};

// The first request on connection 1 is answered and the connection kept; the
// second is read and the connection closed without a word, as a peer does
// whose idle timer fired. Any other connection answers 404, the misleading
// answer a resent Delete or Move gets once the first copy was carried out.
RawReply dieOnSecond(const RawRequest& r) {
  static thread_local int seen = 0;
  if (r.conn != 1) return reply(404, "Not Found", R"({"code":40400001,"msg":"not found"})");
  if (++seen == 1) return reply(200, "OK", "");
  return RawReply{"", true, nullptr};
}

TEST(TransportFaults, OnlyGetAndHeadAreSentAgainAfterADeadConnection) {
  using Call = std::function<common::Error(Nimbra&)>;
  struct Case {
    const char* name;
    Call second;
  };
  const std::vector<Case> cases = {
      {"delete", [](Nimbra& n) { return n.Delete({"/a", false, false}); }},
      {"move", [](Nimbra& n) { return n.Move({"/a", "/b", std::nullopt}); }},
      {"complete multipart", [](Nimbra& n) { return n.CompleteMultipartUpload({"u", "/a", 1 << 20}, nullptr); }},
      {"put of a body that cannot be rewound",
       [](Nimbra& n) {
         OnceReader body("some bytes of a stream");
         PutObjectConfig c;
         c.Path = "/p";
         c.Reader = &body;
         return n.Put(c);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer srv(dieOnSecond);
    Nimbra n(faultCfgFor(srv));
    ASSERT_FALSE(n.Mkdir("/first")) << "the first request keeps the connection";
    common::Error err = tc.second(n);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.as<Error>(), nullptr) << "sent again and refused: " << err.text();
    EXPECT_EQ(srv.requests().size(), 2u);
    EXPECT_NE(err.text().find("connection closed before any answer"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("rewind"), std::string::npos) << err.text();
  }
  // A GET may go again: it changes nothing.
  RawServer srv([](const RawRequest& r) {
    static thread_local int seen = 0;
    if (r.conn == 1 && ++seen == 2) return RawReply{"", true, nullptr};
    return reply(200, "OK", "12");
  });
  Nimbra n(faultCfgFor(srv));
  ASSERT_FALSE(n.Usage().err);
  auto usage = n.Usage();
  ASSERT_FALSE(usage.err) << usage.err.text();
  EXPECT_EQ(usage.value, 12);
}

// Holds the connection open without a word until the client goes away.
RawReply silent(const RawRequest&) {
  return RawReply{"", true, [](int fd) {
                    char b[4096];
                    pollfd p{fd, POLLIN, 0};
                    for (int i = 0; i < 200 && ::poll(&p, 1, 100) >= 0; ++i) {
                      if ((p.revents & POLLIN) && ::recv(fd, b, sizeof b, 0) <= 0) return;
                    }
                  }};
}

TEST(TransportFaults, ASilentPeerFailsAfterTheIdleTimeout) {
  RawServer srv(silent);
  NimbraConfig cfg = faultCfgFor(srv, 1);
  cfg.SafeRetries = 0;  // one wait, not one per try
  Nimbra n(cfg);
  auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] { return n.Usage().err; });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no idle timeout";
  common::Error err = done.get();
  ASSERT_TRUE(err);
  // The peer keeps silent for 20 s: an idle timeout that let it close first
  // would not be named.
  EXPECT_NE(err.text().find("idle timeout"), std::string::npos) << err.text();
  // A timeout of a second, not of some larger unit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TransportFaults, APeerThatStopsReadingAnUploadFailsAfterTheIdleTimeout) {
  // Reads the head, then nothing: the body fills the socket buffers.
  int port = 0;
  int lfd = rawtest::listenLoopback(4, &port);
  std::atomic<bool> over{false};
  std::thread peer([lfd, &over] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char b[1024];
    (void)::recv(c, b, sizeof b, 0);
    for (int i = 0; i < 100 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(c);
  });
  NimbraConfig c;
  c.Hosts["host"] = "127.0.0.1:" + std::to_string(port);
  c.UseHTTP = true;
  c.IdleTimeoutSeconds = 1;
  Nimbra n(c);
  common::BytesReader body(std::string(64 << 20, 'x'));
  PutObjectConfig pc;
  pc.Path = "/big";
  pc.Reader = &body;
  auto done = std::async(std::launch::async, [&] { return n.Put(pc); });
  bool ready = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  over = true;
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  peer.join();
  ASSERT_TRUE(ready) << "no idle timeout";
  common::Error err = done.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("idle timeout"), std::string::npos) << err.text();
}

TEST(TransportFaults, ASlowButMovingAnswerIsNeverCutOff) {
  // One byte every 300 ms for about 4 s, with an idle timeout of 2 s: a
  // loaded machine would have to stall a byte for 1.7 s to cut it off.
  const std::string body = "1234567890123";
  RawServer srv([&](const RawRequest&) {
    return RawReply{"", true, [&](int fd) {
                      rawtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\n\r\n");
                      for (char ch : body) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        if (!rawtest::sendAll(fd, std::string(1, ch))) return;
                      }
                    }};
  });
  Nimbra n(faultCfgFor(srv, 2));
  auto usage = n.Usage();
  ASSERT_FALSE(usage.err) << usage.err.text();
  EXPECT_EQ(usage.value, 1234567890123);
}

TEST(TransportFaults, ZeroTurnsTheIdleTimeoutOff) {
  RawServer srv([](const RawRequest&) {
    return RawReply{"", true, [](int fd) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2200));
                      rawtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n7");
                    }};
  });
  NimbraConfig c = faultCfgFor(srv, 0);
  Nimbra n(c);
  auto usage = n.Usage();
  ASSERT_FALSE(usage.err) << usage.err.text();
  EXPECT_EQ(usage.value, 7);
}

TEST(TransportFaults, ManySmallPutsFromAPoolReuseOneConnectionPerWorker) {
  testsupport::Emulator emu;
  Nimbra n(emutest::clientConfig(emu));
  constexpr int kWorkers = 10, kPuts = 2000;
  emu.mark();
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < kWorkers; ++w) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < kPuts;) {
        common::BytesReader body("object " + std::to_string(i));
        PutObjectConfig c;
        c.Path = "/many/o" + std::to_string(i);
        c.Reader = &body;
        if (n.Put(c)) ++failed;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto log = emutest::logSinceMark(emu, kPuts);
  EXPECT_EQ(log.size(), size_t(kPuts));
  EXPECT_LE(emutest::distinctConnections(log), size_t(kWorkers));
}

}  // namespace
}  // namespace nimbra

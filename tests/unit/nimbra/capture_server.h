// A server on 127.0.0.1 that records every request whole (body included,
// chunked bodies decoded) and answers each with one canned reply, closing
// the connection. For checks the emulator's log cannot show: exact request
// bodies and multipart form contents.
#pragma once

#include <string>
#include <vector>

#include "raw_server.h"

namespace transfertest {

using CapturedRequest = rawtest::RawRequest;

class CaptureServer {
 public:
  // extraHeaders: whole header lines, each ending in "\r\n".
  explicit CaptureServer(int status = 200, std::string body = "{}",
                         std::string contentType = "application/json", std::string extraHeaders = "")
      : server_([reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                         extraHeaders + "\r\n" + body](const rawtest::RawRequest&) {
          return rawtest::RawReply{reply, true, nullptr};
        }) {}

  int port() const { return server_.port(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url() const { return "http://" + hostPort(); }
  std::vector<CapturedRequest> requests() const { return server_.requests(); }
  int connections() const { return server_.connections(); }

 private:
  mutable rawtest::RawServer server_;
};

}  // namespace transfertest

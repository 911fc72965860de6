// A server on 127.0.0.1 that sends every request on to another service
// (the emulator) and its answer back, after a hook may change the answer:
// a service that says what the emulator never would, in front of one that
// stores and checks everything.
#pragma once

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "raw_server.h"
#include "support/test_support.h"

namespace rawtest {

class ForwardServer {
 public:
  // Changes the answer to req before it is sent back.
  using Rewrite = std::function<void(const RawRequest& req, testsupport::HttpReply& answer)>;

  ForwardServer(std::string upstream, Rewrite rewrite)
      : server_([upstream = std::move(upstream), rewrite = std::move(rewrite)](const RawRequest& req) {
          testsupport::HttpReply got = testsupport::Http().send(req.method, upstream + req.target, headersOf(req), req.body);
          rewrite(req, got);
          std::vector<std::string> extra;
          for (const auto& [k, v] : got.headers)
            if (k != "content-length" && k != "connection" && k != "transfer-encoding") extra.push_back(k + ": " + v);
          return reply(got.status, "X", req.method == "HEAD" ? "" : got.body, extra);
        }) {}

  int port() const { return server_.port(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url() const { return "http://" + hostPort(); }

 private:
  // The request's own headers, less those of its connection and framing.
  static testsupport::HttpHeaders headersOf(const RawRequest& req) {
    testsupport::HttpHeaders out;
    for (const auto& line : req.headerLines) {
      const size_t colon = line.find(':');
      const std::string name = line.substr(0, colon);
      std::string lower = name;
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "expect") continue;
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.emplace_back(name, value);
    }
    return out;
  }

  mutable RawServer server_;
};

}  // namespace rawtest

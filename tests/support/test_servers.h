// Small servers for the trust tests: an HTTPS server that answers every
// request with a redirect, and a forwarding proxy (CONNECT and absolute-form
// GET), both on 127.0.0.1.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class TestCertificates;

// Every request to https://127.0.0.1:PORT/PATH is answered with "302 Found"
// and the Location target + PATH.
class HttpsRedirector {
 public:
  HttpsRedirector(const TestCertificates& certs, std::string target);
  ~HttpsRedirector();
  HttpsRedirector(const HttpsRedirector&) = delete;
  HttpsRedirector& operator=(const HttpsRedirector&) = delete;

  std::string url(const std::string& path = "/") const;
  // "METHOD PATH" of each request answered.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A forwarding proxy that reaches 127.0.0.1 only: a CONNECT becomes a
// tunnel, a GET of an absolute http address is sent on to its server (the
// connection then closes after the answer).
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT
  // The request line of each request the proxy took ("CONNECT 127.0.0.1:P
  // HTTP/1.1", "GET http://127.0.0.1:P/x HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

// A minimal client for driving nimbra-emulator in tests, with its own
// signing code (OpenSSL) so that it does not share mistakes with the
// client library.
#pragma once

#include "support/test_support.h"

#include <curl/curl.h>  // Reply::curlCode is a CURLcode
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace emutest {

using Headers = testsupport::HttpHeaders;

inline std::string hex(const unsigned char* d, size_t n) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += h[d[i] >> 4];
    s += h[d[i] & 15];
  }
  return s;
}

inline std::string md5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return hex(d, n);
}

inline std::string b64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(size_t(n));
  return out;
}

inline std::string hmacSha1B64(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return b64(std::string(reinterpret_cast<char*>(out), n));
}

inline std::string httpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// "Nimbra OP:SIG" of the unified scheme: the non-empty fields joined by "&",
// HMAC-SHA1 keyed with the password's MD5 digest, Base64.
inline std::string unifiedAuth(const std::string& op, const std::string& password, const std::vector<std::string>& fields) {
  std::string s;
  for (auto& f : fields) {
    if (f.empty()) continue;
    if (!s.empty()) s += '&';
    s += f;
  }
  return "Nimbra " + op + ":" + hmacSha1B64(md5(password), s);
}

// The deprecated REST scheme: MD5 of method&uri&date&length&md5(password).
inline std::string restAuth(const std::string& op, const std::string& password, const std::string& method,
                            const std::string& uri, const std::string& date, const std::string& length) {
  return "Nimbra " + op + ":" + md5(method + "&" + uri + "&" + date + "&" + length + "&" + md5(password));
}

using Reply = testsupport::HttpReply;
using Http = testsupport::Http;

// Sends raw bytes on a new connection and returns everything the server
// sends until it closes the connection or timeoutMs pass without data.
inline std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 5000) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        out += "<closed>";
        break;
      }
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

// Signs and sends REST requests as one user.
class Client {
 public:
  Client(const testsupport::Emulator& emu, testsupport::EmuUser user = testsupport::Emulator::defaultUser())
      : url_(emu.url()), user_(std::move(user)) {}

  bool deprecated = false;
  std::time_t clockSkew = 0;

  // uri: the escaped request URI below the host, e.g. "/testbucket/a%20b?usage".
  Reply request(const std::string& method, const std::string& uri, Headers headers = {}, const std::string& body = "",
                bool chunked = false) {
    std::string date = httpDate(std::time(nullptr) + clockSkew);
    std::string contentMd5;
    for (auto& [k, v] : headers)
      if (k == "Content-MD5") contentMd5 = v;
    std::string auth = deprecated
                           ? restAuth(user_.op, user_.password, method, uri, date,
                                      (method == "PUT" || method == "POST") ? std::to_string(body.size()) : "0")
                           : unifiedAuth(user_.op, user_.password, {method, uri, date, contentMd5});
    headers.emplace_back("Date", date);
    headers.emplace_back("Authorization", auth);
    if (deprecated && !chunked) {
      bool has = false;
      for (auto& [k, v] : headers) has = has || k == "Content-Length";
      if (!has && method != "PUT" && method != "POST") headers.emplace_back("Content-Length", "0");
    }
    return http_.send(method, url_ + uri, headers, body, chunked);
  }

  // Sends with a given Authorization value (and the current date).
  Reply withAuth(const std::string& method, const std::string& uri, const std::string& auth, const std::string& date,
                 Headers headers = {}) {
    headers.emplace_back("Date", date);
    headers.emplace_back("Authorization", auth);
    return http_.send(method, url_ + uri, headers);
  }

  const testsupport::EmuUser& user() const { return user_; }
  Http& http() { return http_; }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  testsupport::EmuUser user_;
  Http http_;
};

}  // namespace emutest

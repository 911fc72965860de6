// Shared test fixtures: temporary directories, running a program with its
// output captured, and a nimbra-emulator started on a free loopback port.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// How much longer everything takes in a sanitizer build, where the
// programs run several times slower: the limits of the tests' own waits
// scale with it, so that only a real hang reaches them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESK_TEST_SANITIZED 1
#endif
#endif
#if defined(TESK_TEST_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// Directory of the built executables (tesk, nimbra-emulator).
std::string binDir();

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Bytes that differ from one position to the next, so misplaced parts show.
std::string pattern(size_t n, unsigned seed = 1);
bool fileExists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status 0..255, or 128+signal
  std::string out, err;
};

struct RunOptions {
  // Environment changes on top of the inherited environment; nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  std::string input = {};     // written to standard input, then closed
  std::string cwd = {};       // working directory; empty keeps the current one
  int timeout_seconds = 30 * kSlowdown;  // the child is killed after this, failing the test
  // When above 0, SIGINT (Ctrl-C) is sent after this many milliseconds;
  // the child is still killed at the timeout.
  int interrupt_after_ms = 0;
};

// Runs argv[0] (a path) with its arguments and captures both outputs.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The inherited environment with changes applied (nullopt unsets), as the
// "NAME=value" entries a new program is started with.
std::vector<std::string> buildEnv(const std::map<std::string, std::optional<std::string>>& changes);

// One user of the emulator.
struct EmuUser {
  std::string bucket, op, password;
};

// A running nimbra-emulator, stopped (SIGTERM) on destruction.
class Emulator {
 public:
  static EmuUser defaultUser() { return {"testbucket", "alice", "secret123"}; }

  explicit Emulator(std::vector<std::string> extra_args = {},
                    std::vector<EmuUser> users = {defaultUser()});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
  int port() const { return port_; }
  const std::string& root() const { return root_.path(); }  // object storage root
  const std::string& logPath() const { return log_; }

  // Request log entries, one JSON object per request, in order.
  std::vector<nlohmann::json> log() const;
  // Entries logged since the last call of mark().
  std::vector<nlohmann::json> logSinceMark() const;
  void mark();

  // Fault rules at run time: "METHOD:PATH-GLOB:ACTION[:COUNT]".
  void addFault(const std::string& rule);
  void clearFaults();

  // Puts a file straight into the storage root (bypassing the service).
  void putObject(const std::string& bucket, const std::string& path, const std::string& content);
  // Has the usage totals counted again after files changed by hand; the
  // totals by bucket.
  nlohmann::json recount();
  // Requests held by a delay or hold fault, or handled after it, not yet done.
  int delayedRequests();
  // Requests waiting on a hold fault.
  int heldRequests();
  // Lets the requests held by a hold fault go on; how many there were.
  int release();

 private:
  TempDir root_;
  TempDir work_;
  std::string log_;
  std::string url_;
  int port_ = 0;
  int pid_ = -1;
  size_t mark_ = 0;
};

// A throw-away certificate authority and a server certificate signed by it,
// made with the openssl command in a temporary directory, so that no key is
// ever kept. names: the server certificate's subjectAltName. selfSigned: the
// server certificate signs itself and no authority vouches for it.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& names = "IP:127.0.0.1", bool selfSigned = false);
  const std::string& caFile() const { return ca_; }  // the authority's certificate
  const std::string& caDir() const { return caDir_; }  // a hashed directory holding it
  const std::string& certFile() const { return cert_; }
  const std::string& keyFile() const { return key_; }
  // The emulator options that serve HTTPS with this certificate.
  std::vector<std::string> emulatorArgs() const { return {"--tls-cert", cert_, "--tls-key", key_}; }

 private:
  TempDir dir_;
  std::string ca_, caDir_, cert_, key_;
};

// Plain HTTP requests to test servers (no signing). Over HTTPS they trust
// what SSL_CERT_FILE names, as tesk does; no proxy is used.
struct HttpReply {
  int status = 0;  // 0: the transfer failed
  int curlCode = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One curl handle, so that consecutive requests reuse the connection.
class Http {
 public:
  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // The target is sent as written (dot segments too); a request may take
  // 30 s. chunked: send the body with chunked transfer coding (no length).
  HttpReply send(const std::string& method, const std::string& url, const HttpHeaders& headers = {},
                 const std::string& body = "", bool chunked = false);

 private:
  void* handle_;  // the CURL handle
};

// One request on a connection of its own.
HttpReply httpRequest(const std::string& method, const std::string& url, const HttpHeaders& headers = {},
                      const std::string& body = "");

// Decodes an application/x-www-form-urlencoded text.
std::map<std::string, std::string> parseFormBody(const std::string& s);

}  // namespace testsupport

/*
 * Starts programs and servers for tests and talks to them. run() forks a child, feeds and drains
 * its pipes side by side and kills it at a deadline. Emulator starts a server process, learns its
 * address from the first line it prints, and is then steered over HTTP through httpRequest() and
 * by files put below its root. TestCertificates calls run() with openssl, and Http wraps one curl
 * handle. A failing pipe or control request throws, whereas a program that overruns its time in
 * run() adds a test failure and still yields a result.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

// Tests reach only servers on this machine; a proxy set for the machine
// (as CI runners often have) must not carry them. Programs the tests start
// inherit this.
const bool kNoProxyForLoopback = [] {
  // Both spellings are set because programs differ in which one they read; the last argument
  // replaces a value that is already there.
  for (const char* name : {"no_proxy", "NO_PROXY"}) setenv(name, "127.0.0.1,localhost,::1", 1);
  return true;
}();

std::string binDir() {
#ifdef TEST_BIN_DIR
  return TEST_BIN_DIR;
#else
  // A relative path: with RunOptions::cwd set, run() would look it up from that directory, as the
  // child changes directory before it executes.
  return "bin";
#endif
}

TempDir::TempDir() {
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char tmpl[] = "/tmp/tesk-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a file system error there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Makes missing parent directories first, so nested object paths work, and replaces an existing
// file.
void writeFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), std::streamsize(content.size()));
  // A failed open leaves the stream in a failed state too, so this one check covers both opening
  // and writing.
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, just as an empty file does; fileExists()
// tells the two apart.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The bytes depend on seed and position alone, so a test can build the expected content again, and
// a shorter pattern is a prefix of a longer one with the same seed.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator, which wraps at 2^32, repeat
    // after short periods.
    s[i] = char(x >> 24);
  }
  return s;
}

// True for directories as well; a symbolic link counts by its target, so a dangling one gives
// false.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> buildEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first '=', so A=b=c keeps the value b=c.
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks, then polls both outputs until they close, waits for the exit and reaps the child. A child
// that cannot be executed does not throw: it shows as status 127, or 126 when cwd cannot be
// entered.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  // The environment and the pointer arrays are built before the fork: in a program with several
  // threads the child may call only async-signal-safe functions until it executes, which rules out
  // allocating. The pointers borrow from argv and envs, which outlive their use.
  auto envs = buildEnv(opts.env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep in[1], or it would hold its own standard input open and never read
    // an end of file.
    close(in[0]); close(in[1]); close(out[0]); close(out[1]); close(err[0]); close(err[1]);
    setsid();  // no controlling terminal: the program sees plain pipes
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // The same holds here: a write end of out or err left open in the parent would keep the poll
  // loop from ever seeing the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Input goes from a thread of its own, because a child blocked on a full output pipe stops
  // reading; writing and draining in turn could then block both sides.
  std::thread writer([fd = in[1], data = opts.input] {
    // A child that exits without reading its input now makes write() fail instead of killing the
    // test program. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = write(fd, data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += size_t(w);
    }
    close(fd);
  });

  RunResult r;
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + std::chrono::seconds(opts.timeout_seconds);
  // Starts out true when no interrupt was asked for, so the SIGINT branch below is skipped.
  bool interrupted = opts.interrupt_after_ms <= 0;
  bool out_open = true, err_open = true, timedOut = false;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    // The short wait lets SIGINT go out close to its time; the longer one still bounds how late
    // the deadline is noticed when the child is silent.
    int pr = poll(fds, nfds_t(n), interrupted ? 200 : 10);
    if (!interrupted && std::chrono::steady_clock::now() >= started + std::chrono::milliseconds(opts.interrupt_after_ms)) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      timedOut = true;
      break;
    }
    if (pr <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // A hang-up without data has to be read too: the read returns 0, and that clears the flag
      // that keeps the pipe in the poll set.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out[0];
      if (k <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? r.out : r.err).append(buf, size_t(k));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  // A program that closed its outputs may still hang on its way out.
  while (!timedOut && waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After SIGKILL the wait may block; it reaps the child so that no zombie is left.
  if (timedOut) waitpid(pid, &st, 0);
  // Joined after the child is reaped: its read end is closed by then, which frees a write still
  // blocked on a full pipe.
  writer.join();
  if (timedOut) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    ADD_FAILURE() << line << ": did not end within " << opts.timeout_seconds << " s, killed\nstderr so far: " << r.err;
  }
  // As in a shell, SIGINT (2) gives 130 and SIGKILL (9) gives 137.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

// Returns once the server has printed its address, so url() and port() are valid from then on;
// throws when no such line comes within 20 seconds.
Emulator::Emulator(std::vector<std::string> extra_args, std::vector<EmuUser> users) {
  log_ = work_.file("requests.log");
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  std::vector<std::string> args = {binDir() + "/nimbra-emulator", "--listen", "127.0.0.1:0",
                                   "--root", root_.path(), "--log", log_};
  for (auto& u : users) {
    args.push_back("--user");
    args.push_back(u.bucket + ":" + u.op + ":" + u.password);
  }
  for (auto& a : extra_args) args.push_back(a);

  int out[2];
  if (pipe(out)) throw std::runtime_error("pipe failed");
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  pid_ = pid;
  // The first line names the address.
  std::string line;
  char c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Read byte by byte up to the line feed; the short poll keeps a silent server from holding the
  // loop past the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t k = read(out[0], &c, 1);
    if (k <= 0) break;
    if (c == '\n') break;
    line += c;
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  // A constructor that throws gets no destructor call, so the child is killed and reaped here. An
  // early exit lands here as well, with an empty or partial line.
  if (line.rfind(prefix, 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("emulator did not start: '" + line + "'");
  }
  url_ = line.substr(prefix.size());
  port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
}

// Allows 100 waits of 20 ms, about two seconds, for an orderly stop before SIGKILL.
Emulator::~Emulator() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
}

std::vector<nlohmann::json> Emulator::log() const {
  std::vector<nlohmann::json> entries;
  std::ifstream f(log_);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions turns a malformed line into a discarded value, which still takes
    // its place, so the positions mark() relies on hold.
    entries.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return entries;
}

std::vector<nlohmann::json> Emulator::logSinceMark() const {
  auto all = log();
  // mark_ is a number of entries: with 3 marked and 5 logged, the entries at index 3 and 4 are
  // returned.
  if (mark_ >= all.size()) return {};
  return std::vector<nlohmann::json>(all.begin() + long(mark_), all.end());
}

void Emulator::mark() { mark_ = log().size(); }

void Emulator::addFault(const std::string& rule) {
  auto r = httpRequest("POST", url_ + "/_emulator/faults", {}, rule);
  // A failed transfer has status 0 and is caught here too.
  if (r.status / 100 != 2) throw std::runtime_error("addFault failed: " + r.body);
}

void Emulator::clearFaults() {
  auto r = httpRequest("DELETE", url_ + "/_emulator/faults");
  if (r.status / 100 != 2) throw std::runtime_error("clearFaults failed: " + r.body);
}

int Emulator::delayedRequests() {
  auto r = httpRequest("GET", url_ + "/_emulator/delayed");
  if (r.status / 100 != 2) throw std::runtime_error("delayed failed: " + r.body);
  // -1 says that the reply had no such field, which keeps it apart from a real count of 0.
  return nlohmann::json::parse(r.body).value("delayed", -1);
}

// Asks the same address as delayedRequests() but reads the other count.
int Emulator::heldRequests() {
  auto r = httpRequest("GET", url_ + "/_emulator/delayed");
  if (r.status / 100 != 2) throw std::runtime_error("delayed failed: " + r.body);
  return nlohmann::json::parse(r.body).value("held", -1);
}

int Emulator::release() {
  auto r = httpRequest("POST", url_ + "/_emulator/release");
  if (r.status / 100 != 2) throw std::runtime_error("release failed: " + r.body);
  return nlohmann::json::parse(r.body).value("released", -1);
}

nlohmann::json Emulator::recount() {
  auto r = httpRequest("POST", url_ + "/_emulator/recount");
  if (r.status / 100 != 2) throw std::runtime_error("recount failed: " + r.body);
  return nlohmann::json::parse(r.body)["usage"];
}

void Emulator::putObject(const std::string& bucket, const std::string& path, const std::string& content) {
  // One leading slash is dropped, so /a.txt and a.txt name the same file in the bucket's
  // directory.
  writeFile(root_.path() + "/" + bucket + "/" + (path.size() && path[0] == '/' ? path.substr(1) : path),
            content);
}

// The steps build on each other: the authority, then the server's key and request, then the
// signature, and last the hashed directory. A step that fails throws with openssl's error text.
TestCertificates::TestCertificates(const std::string& names, bool selfSigned) {
  ca_ = dir_.file("ca.pem");
  caDir_ = dir_.file("trusted");
  cert_ = dir_.file("server.pem");
  key_ = dir_.file("server.key");
  // A full path, since run() uses execve, which does not search PATH.
  const std::string openssl = "/usr/bin/openssl";
  const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
  auto must = [](const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.status != 0) throw std::runtime_error(argv[1] + " failed: " + r.err);
  };
  writeFile(dir_.file("server.ext"), "subjectAltName=" + names +
                                         "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  if (selfSigned) {
    must({openssl, "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", key_, "-out", cert_,
          "-days", "2", "-subj", "/CN=tesk test server", "-addext", "subjectAltName=" + names});
    // Here caFile() holds the server certificate itself.
    writeFile(ca_, readFile(cert_));
  } else {
    must({openssl, "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", dir_.file("ca.key"),
          "-out", ca_, "-days", "2", "-subj", "/CN=tesk test authority", "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    must({openssl, "req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", key_, "-out",
          dir_.file("server.csr"), "-subj", "/CN=tesk test server"});
    // The extensions come from server.ext because signing a request this way does not by default
    // take over any that the request holds.
    must({openssl, "x509", "-req", "-in", dir_.file("server.csr"), "-CA", ca_, "-CAkey", dir_.file("ca.key"),
          "-CAcreateserial", "-out", cert_, "-days", "2", "-extfile", dir_.file("server.ext")});
  }
  writeFile(caDir_ + "/authority.pem", readFile(ca_));
  // Has to follow the copy above: rehash makes the hash-named links by which OpenSSL finds a
  // certificate in a directory.
  must({openssl, "rehash", caDir_});
}

namespace {

// Position in a chunked upload. The body is borrowed and must outlive the transfer; off never
// passes its size.
struct ReadState {
  const std::string* body;
  size_t off;
};
// A body of 2500 bytes goes as 1000, 1000 and 500; the 0 returned after that tells curl that the
// body is complete.
size_t onRead(char* p, size_t s, size_t n, void* ud) {
  auto* rs = static_cast<ReadState*>(ud);
  // Small pieces, so that the body really goes as several chunks.
  size_t k = std::min({s * n, rs->body->size() - rs->off, size_t(1000)});
  std::memcpy(p, rs->body->data() + rs->off, k);
  rs->off += k;
  return k;
}
size_t onBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  // Any other number than the one handed in would make curl abort the transfer.
  return s * n;
}
// Called for each header line. The status line HTTP/1.1 200 OK has no colon and is skipped; of a
// repeated header the last value stays.
size_t onHeader(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    for (auto& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(ud))[k] = v;
  }
  return s * n;
}

}  // namespace

Http::Http() : handle_(curl_easy_init()) {}
Http::~Http() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpReply Http::send(const std::string& method, const std::string& url, const HttpHeaders& headers,
                     const std::string& body, bool chunked) {
  CURL* c = static_cast<CURL*>(handle_);
  HttpReply r;
  // Clears the options of the last request but keeps the open connections, which is what lets
  // consecutive requests share one.
  curl_easy_reset(c);
  curl_slist* hl = nullptr;
  for (auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  // An empty value removes the header; otherwise curl may announce a larger body with Expect:
  // 100-continue and wait for the answer before sending it.
  hl = curl_slist_append(hl, "Expect:");
  if (chunked) hl = curl_slist_append(hl, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  ReadState rs{&body, 0};
  if (method == "HEAD") {
    // Changing only the method name would leave curl waiting for a body that a HEAD reply does not
    // carry.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (chunked) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &rs);
    // An upload is a PUT by default; this puts the caller's method in its place.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // PUT and POST take this path with an empty body too, so that they send a length of 0.
    if (!body.empty() || method == "PUT" || method == "POST") {
      // curl does not copy this data, so body must live until the transfer ends; the explicit size
      // lets it hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  r.curlCode = int(curl_easy_perform(c));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // A reply cut off midway may have a code already, yet status stays 0 so that it does not pass
  // for a success.
  if (r.curlCode == CURLE_OK) r.status = int(code);
  // Freed only after the transfer, because the handle uses the list without copying it; the reset
  // at the next send() drops the old pointer.
  curl_slist_free_all(hl);
  return r;
}

HttpReply httpRequest(const std::string& method, const std::string& url, const HttpHeaders& headers,
                      const std::string& body) {
  return Http().send(method, url, headers, body);
}

// Decodes an application/x-www-form-urlencoded text.
std::map<std::string, std::string> parseFormBody(const std::string& s) {
  auto dec = [](const std::string& t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '+') {
        out += ' ';
      } else if (t[i] == '%' && i + 2 < t.size()) {
        // Text that does not start with a hex digit after the percent sign makes stoi throw; a
        // percent sign with fewer than two characters after it is kept as it is.
        out += char(std::stoi(t.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += t[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos <= s.size() && !s.empty()) {
    size_t amp = s.find('&', pos);
    std::string pair = s.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    // Decoded after splitting, so an escaped & or = stays part of the text: a=1%262&b gives a the
    // value 1&2 and b an empty one. A repeated name keeps its last value.
    m[dec(pair.substr(0, eq))] = eq == std::string::npos ? "" : dec(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return m;
}

}  // namespace testsupport

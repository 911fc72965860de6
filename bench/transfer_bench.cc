// One upload or download through the client library, timed, with the
// process's peak resident memory. Used by transfer_bench.sh.
//
//   transfer_bench put|get [https://]HOST:PORT BUCKET OPERATOR PASSWORD LOCAL REMOTE
//
// With https:// the client verifies the server against SSL_CERT_FILE or
// SSL_CERT_DIR, as tesk does.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "nimbra/nimbra.h"

namespace {

long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s put|get [https://]HOST:PORT BUCKET OPERATOR PASSWORD LOCAL REMOTE\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  nimbra::NimbraConfig cfg;
  std::string host = argv[2];
  cfg.UseHTTP = host.rfind("https://", 0) != 0;
  if (!cfg.UseHTTP) host.erase(0, 8);
  cfg.Hosts["host"] = host;
  cfg.Bucket = argv[3];
  cfg.Operator = argv[4];
  cfg.Password = argv[5];
  auto client = nimbra::NewNimbra(cfg);

  const auto t0 = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  common::Error err;
  if (mode == "put") {
    nimbra::PutObjectConfig c;
    c.Path = argv[7];
    c.LocalPath = argv[6];
    err = client->Put(c);
    if (!err) bytes = common::statPath(argv[6]).value.size;
  } else if (mode == "get") {
    nimbra::GetObjectConfig c;
    c.Path = argv[7];
    c.LocalPath = argv[6];
    auto r = client->Get(c);
    err = r.err;
    bytes = r.value.Size;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (err) {
    std::fprintf(stderr, "%s failed: %s\n", mode.c_str(), err.text().c_str());
    return 1;
  }
  std::printf("bytes=%lld seconds=%.3f peak_rss_kib=%ld\n", static_cast<long long>(bytes), secs,
              peakRSSKiB());
  return 0;
}

// Many small uploads from a pool of threads sharing one client, then one
// listing of them page by page, timed. Used by small_puts_bench.sh.
//
//   small_puts_bench HOST:PORT BUCKET OPERATOR PASSWORD THREADS COUNT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/nimbra.h"

// The exit status is 2 for wrong usage, 1 when a put or the listing fails or the counts differ,
// and 0 once the two times are printed.
int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST:PORT BUCKET OPERATOR PASSWORD THREADS COUNT\n", argv[0]);
    return 2;
  }
  nimbra::NimbraConfig cfg;
  cfg.Hosts["host"] = argv[1];
  cfg.UseHTTP = true;
  cfg.Bucket = argv[2];
  cfg.Operator = argv[3];
  cfg.Password = argv[4];
  const int threads = std::stoi(argv[5]), count = std::stoi(argv[6]);
  auto client = nimbra::NewNimbra(cfg);

  std::atomic<int> next{0}, failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      // Threads claim object numbers from the shared counter, so no number is put twice. Each
      // thread leaves with a number at or past count: with 4 threads and count 10, next ends at
      // 14.
      for (int i; (i = next++) < count;) {
        common::BytesReader body("small object " + std::to_string(i) + "\n");
        nimbra::PutObjectConfig c;
        c.Path = "/small/o" + std::to_string(i);
        // Reader is a plain pointer to body, which therefore has to outlive the Put call below.
        c.Reader = &body;
        if (common::Error err = client->Put(c)) {
          if (failed++ == 0) std::fprintf(stderr, "put failed: %s\n", err.text().c_str());
        }
      }
    });
  }
  // Joining before t1 makes the put time cover the slowest thread, and failed is final when it is
  // read.
  for (auto& t : pool) t.join();
  const auto t1 = std::chrono::steady_clock::now();

  size_t listed = 0;
  nimbra::ListObjectsConfig lc;
  lc.Path = "/small";
  lc.Limit = 1000;
  do {
    auto page = client->ListObjects(lc);
    if (page.err) {
      std::fprintf(stderr, "list failed: %s\n", page.err.text().c_str());
      return 1;
    }
    listed += page.value.entries.size();
    lc.Iter = page.value.nextIter;
    lc.headers.reset();
  } while (!lc.Iter.empty());
  const auto t2 = std::chrono::steady_clock::now();
  // Objects left under /small by a run with a larger COUNT are listed too and fail this test:
  // after a run of 20, a run of 10 lists 20.
  if (failed || listed != size_t(count)) {
    std::fprintf(stderr, "%d puts failed, %zu listed\n", failed.load(), listed);
    return 1;
  }
  std::printf("put_seconds=%.3f list_seconds=%.3f\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  return 0;
}

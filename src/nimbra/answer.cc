/*
 * Reads a response body into memory under a fixed cap, testing the announced length first and then
 * what really arrives, and closes the body on each way out.
 */
#include "nimbra/answer.h"

#include <charconv>

namespace nimbra {

static common::Error tooLarge() { return common::newError("answer is too large (over 64 MiB)"); }

common::Result<std::string> readAnswer(Response& resp) {
  common::Result<std::string> out;
  // An announced length beyond the cap fails before anything is read.
  const std::string announced = headerGet(resp.Headers, "Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), n);
  // A number too big for int64_t leaves n at 0, so only the error code catches it; a missing or
  // non-numeric length goes on to the counted read.
  if (!announced.empty() && (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kMaxAnswerBytes))) {
    resp.body->close();
    out.err = tooLarge();
    return out;
  }
  (void)p;
  char buf[64 * 1024];
  for (;;) {
    size_t got = 0;
    if (auto err = resp.body->read(buf, sizeof buf, &got)) {
      resp.body->close();
      out.err = err;
      return out;
    }
    if (got == 0) break;
    // Tested before the append, so a body of exactly the cap still passes.
    if (out.value.size() + got > size_t(kMaxAnswerBytes)) {
      resp.body->close();
      out.value.clear();
      out.err = tooLarge();
      return out;
    }
    out.value.append(buf, got);
  }
  resp.body->close();
  return out;
}

}  // namespace nimbra

// Fault rules: "METHOD:PATH-GLOB:ACTION[:COUNT]". ACTION is an HTTP status,
// "reset" (drop the connection before answering), "cut=N" (headers and N
// body bytes, then drop), "delay=MS", "corrupt" (the first byte of the
// request body is changed as it arrives, as a faulty network would) or
// "flip=N" (the answer as it is, but byte N of its body inverted: a body
// whose digest no longer matches) or "hold" (the request waits until the
// held requests are released, so a test can act while it is in flight).
// COUNT: matching requests hit, 1 by default, 0 for all.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct Fault {
  enum Kind { Status, Reset, Cut, Delay, Corrupt, Flip, Hold } kind = Status;
  int value = 0;  // status, byte count, milliseconds or body offset
};

struct FaultRule {
  std::string method;  // upper case, or "*"
  std::string glob;
  Fault fault;
  int remaining = 1;  // 0: unlimited
};

std::optional<FaultRule> parseFaultRule(const std::string& text);

// "*" matches any run of bytes ("/" included), "?" one byte.
bool globMatch(const std::string& glob, const std::string& text);

class FaultTable {
 public:
  void add(const FaultRule& r);
  void clear();
  // The first rule that matches method and one of the paths; consumes one hit.
  std::optional<Fault> take(const std::string& method, const std::vector<std::string>& paths);

 private:
  std::mutex mu_;
  std::vector<FaultRule> rules_;
};

}  // namespace emu

// Per-request bookkeeping shared by the handler, the body streams and the
// logger; all of them run on the connection's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

struct Tally {
  uint64_t reqBytes = 0;
  uint64_t respBytes = 0;  // bytes written by content providers
  bool readerUsed = false;
  bool noLog = false;
  bool reset = false;
  bool closeAfter = false;  // end the connection once the answer is out
  std::optional<int64_t> cut;  // body bytes to send before dropping the connection
  bool corrupt = false;        // the next request body byte received is changed
  std::optional<int64_t> flip;  // offset of the answer body byte sent inverted
  std::string fault;
  // The log entry, written just before the last byte of the answer leaves so
  // that a client that has its answer also finds its log line.
  std::optional<nlohmann::json> pending;
  bool logged = false;
};

extern thread_local Tally tl;
extern thread_local uint64_t tlConn;

}  // namespace emu

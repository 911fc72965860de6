// One remote object as the client describes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "nimbra/http.h"

namespace nimbra {

// Points in time, microseconds since the epoch (wide enough for year 1).
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The zero point in time, 0001-01-01 00:00:00 UTC, for "unset".
inline constexpr Time kZeroTime{std::chrono::seconds(-62135596800LL)};

// The latest time a date text can show, 9999-12-31 23:59:59 UTC.
inline constexpr int64_t kMaxUnixSeconds = 253402300799LL;
// Seconds since the epoch as sent by the service; a value outside years 1
// to 9999 (which could overflow the microseconds) reads as 0, the epoch, as
// a malformed number does.
inline Time timeFromUnix(int64_t seconds) {
  if (seconds < -62135596800LL || seconds > kMaxUnixSeconds) seconds = 0;
  return Time{std::chrono::seconds(seconds)};
}

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  std::string ContentType;
  bool IsDir = false;
  bool IsEmptyDir = false;
  std::string MD5;
  Time time = kZeroTime;
  std::optional<std::map<std::string, std::string>> Meta;
  std::string ImgType;
  int64_t ImgWidth = 0;
  int64_t ImgHeight = 0;
  int64_t ImgFrames = 0;
};

// An HTTP date in any of its three forms (RFC 1123, RFC 850, asctime), read
// as UTC; false when none fits.
bool parseHTTPDate(const std::string& text, Time* out);

// infoMode: a HEAD answer (GetInfo); otherwise a GET answer (Get).
FileInfo parseHeaderToFileInfo(const Header& headers, bool infoMode);

}  // namespace nimbra

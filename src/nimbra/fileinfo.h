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

// The last second of year 9999, the latest time the program shows.
inline constexpr Time kMaxTime{std::chrono::seconds(253402300799LL)};

// Seconds since the epoch, as the service sends them: anything outside years
// 1 to 9999 is clamped to that span, so that no later arithmetic (a zone
// offset, a conversion to microseconds) can overflow.
inline Time timeFromUnix(int64_t seconds) {
  constexpr int64_t lo = -62135596800LL, hi = 253402300799LL;
  return Time{std::chrono::seconds(seconds < lo ? lo : seconds > hi ? hi : seconds)};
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

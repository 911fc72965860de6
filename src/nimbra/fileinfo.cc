#include "nimbra/fileinfo.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include "common/ascii.h"

namespace nimbra {

namespace {

// The whole text must be a number in range: "", "12a" and an overflowing value all give 0, which
// callers cannot tell from a real 0.
int64_t parseInt64(const std::string& s) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars does not accept a leading plus, so it is skipped here.
  if (b != e && *b == '+') ++b;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || p != e || b == e) return 0;
  return n;
}

// Removes every double quote, not just an enclosing pair.
std::string withoutQuotes(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out += c;
  }
  return out;
}

// A cursor over a date text; every step fails by returning false.
struct DateScanner {
  // A view, so the text must outlive the scanner.
  std::string_view s;
  // Index of the next unread character; it never passes the end of s, which keeps the substr and
  // length arithmetic below valid.
  size_t i = 0;

  bool literal(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // Exactly n digits.
  bool fixed(int n, int* out) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i++] - '0');
    }
    *out = v;
    return true;
  }
  // One or two digits.
  bool upToTwo(int* out) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    int v = s[i++] - '0';
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
    *out = v;
    return true;
  }
  // One of the names, compared without regard to case; out gets its index.
  template <size_t N>
  bool name(const char* const (&names)[N], int* out) {
    for (size_t k = 0; k < N; ++k) {
      std::string_view n(names[k]);
      if (s.size() - i < n.size()) continue;
      if (common::asciiEqualFold(std::string_view(s).substr(i, n.size()), n)) {
        i += n.size();
        *out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // A zone abbreviation: three or more capital letters (the instant is read as UTC).
  bool zone() {
    size_t start = i;
    while (i < s.size() && std::isupper(static_cast<unsigned char>(s[i]))) ++i;
    return i - start >= 3;
  }
  // h:mm:ss, the hour with one or two digits.
  bool clock(int* h, int* m, int* sec) {
    return upToTwo(h) && literal(":") && fixed(2, m) && literal(":") && fixed(2, sec) && *h < 24 && *m < 60 &&
           *sec < 60;
  }
  bool end() const { return i == s.size(); }
};

const char* const kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// The index starts at 0 for January, hence the mon + 1 in the parsers.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool makeTime(int year, int month, int day, int h, int m, int sec, Time* out) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the calendar lacks, such as 30 February, and leaves out unchanged.
  if (!ymd.ok()) return false;
  *out = Time{sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + seconds(sec)};
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parseRFC1123(std::string_view text, Time* out) {
  // The chain stops at the first mismatch and makeTime is its last step, so a failed attempt
  // leaves out untouched for the next format.
  DateScanner d{text};
  int wd, day, mon, year, h, m, s;
  return d.name(kShortDays, &wd) && d.literal(", ") && d.fixed(2, &day) && d.literal(" ") &&
         d.name(kMonths, &mon) && d.literal(" ") && d.fixed(4, &year) && d.literal(" ") && d.clock(&h, &m, &s) &&
         d.literal(" ") && d.zone() && d.end() && makeTime(year, mon + 1, day, h, m, s, out);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool parseRFC850(std::string_view text, Time* out) {
  DateScanner d{text};
  int wd, day, mon, yy, h, m, s;
  if (!(d.name(kLongDays, &wd) && d.literal(", ") && d.fixed(2, &day) && d.literal("-") && d.name(kMonths, &mon) &&
        d.literal("-") && d.fixed(2, &yy) && d.literal(" ") && d.clock(&h, &m, &s) && d.literal(" ") && d.zone() &&
        d.end())) {
    return false;
  }
  // Two-digit years pivot at 69: 94 is 1994, 69 is 1969 and 68 is 2068.
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return makeTime(year, mon + 1, day, h, m, s, out);
}

// "Sun Nov  6 08:49:37 1994"
bool parseAsctime(std::string_view text, Time* out) {
  DateScanner d{text};
  int wd, day, mon, year, h, m, s;
  if (!(d.name(kShortDays, &wd) && d.literal(" ") && d.name(kMonths, &mon) && d.literal(" "))) return false;
  d.literal(" ");  // a single-digit day is padded with a blank
  return d.upToTwo(&day) && d.literal(" ") && d.clock(&h, &m, &s) && d.literal(" ") && d.fixed(4, &year) &&
         d.end() && makeTime(year, mon + 1, day, h, m, s, out);
}

}  // namespace

// A text fits at most one format, because they already differ at the weekday: "Sun, ", "Sunday, "
// or "Sun ".
bool parseHTTPDate(const std::string& text, Time* out) {
  return parseRFC1123(text, out) || parseRFC850(text, out) || parseAsctime(text, out);
}

FileInfo parseHeaderToFileInfo(const Header& headers, bool infoMode) {
  FileInfo fi;
  constexpr std::string_view kMetaPrefix = "x-nimbra-meta-";
  for (const auto& [k, v] : headers) {
    // Most answers carry none: the other names are passed over unchanged.
    if (v.empty() || k.size() < kMetaPrefix.size() ||
        common::asciiLower(k.substr(0, kMetaPrefix.size())) != kMetaPrefix) {
      continue;
    }
    if (!fi.Meta) fi.Meta.emplace();
    fi.Meta->emplace(common::asciiLower(k), v.front());
  }
  if (infoMode) {
    fi.Size = parseInt64(headerGet(headers, "x-nimbra-file-size"));
    fi.IsDir = headerGet(headers, "x-nimbra-file-type") == "folder";
    fi.time = timeFromUnix(parseInt64(headerGet(headers, "x-nimbra-file-date")));
    fi.ContentType = headerGet(headers, "Content-Type");
    fi.MD5 = headerGet(headers, "Content-MD5");
    return fi;
  }
  fi.Size = parseInt64(headerGet(headers, "Content-Length"));
  fi.ContentType = headerGet(headers, "Content-Type");
  fi.MD5 = withoutQuotes(headerGet(headers, "Content-MD5"));
  if (fi.MD5.empty()) fi.MD5 = withoutQuotes(headerGet(headers, "Etag"));
  Time t;
  if (parseHTTPDate(headerGet(headers, "Last-Modified"), &t)) fi.time = t;
  fi.ImgType = headerGet(headers, "x-nimbra-file-type");
  fi.ImgWidth = parseInt64(headerGet(headers, "x-nimbra-width"));
  fi.ImgHeight = parseInt64(headerGet(headers, "x-nimbra-height"));
  fi.ImgFrames = parseInt64(headerGet(headers, "x-nimbra-frames"));
  return fi;
}

}  // namespace nimbra

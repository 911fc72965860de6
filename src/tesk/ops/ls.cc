// The long listing of ls: a directory's filtered entries or one file.
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/lexpath.h"
#include "common/stop.h"

#include "tesk/front/console.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/ls.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// The local calendar time of a point in time (any representable one).
std::tm localTm(nimbra::Time t) {
  // Rounds down rather than towards zero, so half a second before 1970 becomes -1 and not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // A time that cannot be converted gives an all-zero tm, which dateColumn prints as day 00 of
  // January 1900.
  if (!::localtime_r(&tt, &tm)) tm = std::tm{};
  return tm;
}

// "Jan 02 03:04" this year (12-hour clock, no AM/PM), "Jan 02  2006" otherwise.
std::string dateColumn(nimbra::Time t) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = localTm(t);
  const std::tm now = localTm(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  // Keeps the index within 0 to 11 whatever tm_mon holds; -1 would give 11.
  const char* month = months[(tm.tm_mon % 12 + 12) % 12];
  if (tm.tm_year == now.tm_year) {
    // Hours 0 and 12 both show as 12, and 15 shows as 03.
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    return fmt::format("{} {:02d} {:02d}:{:02d}", month, tm.tm_mday, hour, tm.tm_min);
  }
  // The long long constant widens the sum, so a year near the limit of int does not overflow.
  return fmt::format("{} {:02d}  {:04d}", month, tm.tm_mday, tm.tm_year + 1900LL);
}

std::string rangeTime(nimbra::Time t) {
  const std::tm tm = localTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// What was looked for: the path, the pattern and the time range.
std::string description(const std::string& path, const MatchConfig& filter) {
  std::string d = path;
  if (!filter.Wildcard.empty()) d += "/" + filter.Wildcard;
  if (filter.TimeType != 0) {
    d += " timestamp@";
    // Types 2 and 3 have a lower bound and types 1 and 3 an upper one, as in IsMatched. Type 2
    // therefore prints its After time followed by "+oo]", and type 1 starts with "[-oo,".
    d += (filter.TimeType == 2 || filter.TimeType == 3) ? "[" + rangeTime(filter.After) + "," : "[-oo,";
    d += (filter.TimeType == 1 || filter.TimeType == 3) ? rangeTime(filter.Before) + "]" : "+oo]";
  }
  return d;
}

}  // namespace

std::string Session::FormatUpInfo(const nimbra::FileInfo& entry, bool color) const {
  // The permission strings and the link count of 1 are fixed text; only the directory flag chooses
  // between the two modes. Sizes are right-aligned to 12 columns, and longer ones push the rest of
  // the line along.
  return fmt::format("{} 1 {} {} {:>12} {} {}", entry.IsDir ? "drwxrwxrwx" : "-rw-rw-rw-", Operator, Bucket,
                     entry.Size, dateColumn(entry.time),
                     entry.IsDir ? ops::dirName(OutName(entry.Name), color) : OutName(entry.Name));
}

void Session::Ls(const std::string& path, const LsOptions& opts) {
  const MatchConfig& filter = opts.match;
  const std::string target = AbsPath(path);
  auto [isDir, exists] = IsNimbraDir(target);
  if (!exists) PrintErrorAndExit("ls: cannot access %s: No such file or directory", target);
  if (!isDir) {
    auto info = updriver->GetInfo(target);
    if (info.err) PrintErrorAndExit("ls %s: %v", target, info.err);
    // A file that exists but fails the filter is reported in the same words as a missing one.
    if (!IsMatched(info.value, filter)) PrintErrorAndExit("ls: cannot access %s: No such file or directory", target);
    if (opts.json) {
      // The name is changed on a copy, so the JSON entry carries the last element of the target
      // whatever name GetInfo returned.
      nimbra::FileInfo named = info.value;
      named.Name = common::lexpath::base(target);
      Print(ops::jsonEntry(named, target));
      return;
    }
    Print(FormatUpInfo(info.value, opts.color));
    return;
  }

  // A failed walk ends the listing at once; refused names come after the
  // rest was shown.
  auto stop = std::make_shared<common::StopToken>();
  ops::Listing listing(updriver, target,
                       {.descending = opts.reverse,
                        .stop = stop,
                        .ending = [target](const common::Error& err) { return ops::listingFailure(target, err); },
                        .pagesAhead = true});
  // Counts printed lines, not entries read: with a count of 2 and a first entry that does not
  // match, three entries are read before the loop stops.
  int64_t printed = 0;
  while (auto entry = listing.next()) {
    if (IsMatched(*entry, filter)) {
      // Unformatted: a "%" in a name stays.
      Print(opts.json ? ops::jsonEntry(*entry, common::lexpath::join({target, entry->Name}))
                      : FormatUpInfo(*entry, opts.color));
      ++printed;
    }
    // Reaching the count is a success: the listing is stopped and the method returns without wait,
    // so no later listing failure is reported. A count of 0 or less sets no limit.
    if (opts.count > 0 && printed >= opts.count) {
      listing.stop();
      return;
    }
  }
  if (auto err = listing.wait()) PrintErrorAndExit("ls %s: %v", target, err);
  // An empty result is an error only when a pattern or a time range was given. An empty directory,
  // or one where only the item type ruled everything out, prints nothing and succeeds.
  if (printed > 0 || (filter.Wildcard.empty() && filter.TimeType == 0)) return;
  PrintErrorAndExit("ls: cannot access %s: No such file or directory", description(target, filter));
}

}  // namespace tesk

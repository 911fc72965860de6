// The mount command.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "tesk/front/command.h"
#include "tesk/commands/options.h"
#include "tesk/state/config.h"
#include "tesk/front/console.h"
#include "tesk/front/debug.h"
#include "tesk/ops/mount.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// A count with an optional unit: for sizes K, M, G, T (powers of 1024, an
// optional "i" and "B" after them); for times s, m, h.
std::optional<int64_t> parseAmount(const std::string& text, bool time) {
  // Marks the end of the digits, so that whatever follows is taken as the unit. Signs, spaces and
  // fractions are not digits: "-5" stops at once, and "1.5G" leaves ".5G", which is no known unit.
  size_t i = 0;
  int64_t n = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Tested before multiplying, as signed overflow is undefined. The 9 leaves room for the
    // largest next digit, at the price of refusing the last few values just below INT64_MAX.
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (text[i++] - '0');
  }
  // A unit alone, or an empty text, is no amount.
  if (i == 0) return std::nullopt;
  std::string unit = text.substr(i);
  int64_t mult = 1;
  if (time) {
    if (unit == "" || unit == "s") mult = 1;
    else if (unit == "m") mult = 60;
    else if (unit == "h") mult = 3600;
    else return std::nullopt;
  } else {
    // Peels the suffix from the right: "MiB" becomes "Mi" and then "M". A lone "B" leaves an empty
    // unit, so "5B" is 5 bytes.
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) unit.pop_back();
    // The length test keeps a bare "i" in place, so that "5i" is refused below and not read as 5.
    if (unit.size() == 2 && unit[1] == 'i') unit.pop_back();
    if (unit.empty()) mult = 1;
    else if (unit == "K" || unit == "k") mult = 1LL << 10;
    else if (unit == "M" || unit == "m") mult = 1LL << 20;
    else if (unit == "G" || unit == "g") mult = 1LL << 30;
    else if (unit == "T" || unit == "t") mult = 1LL << 40;
    else return std::nullopt;
  }
  // Dividing the limit avoids an overflow in the test itself. For T the largest count accepted is
  // 8388607, since 8388608 times 2^40 is exactly 2^63.
  if (n > INT64_MAX / mult) return std::nullopt;
  return n * mult;
}

// Reads an option as seconds when time is true and as bytes otherwise, and ends the command with
// an example of the right form when the text does not parse.
int64_t amountOption(const Context& ctx, const std::string& name, bool time) {
  const std::string v = ctx.String(name);
  auto n = parseAmount(v, time);
  if (!n) {
    commands::refuseUsage(ctx, "--" + name + " " + v + ": not a " +
                                   (time ? "time (60, 60s, 5m, 1h)" : "size (256M, 10G)"));
  }
  // Relies on refuseUsage not returning, because n is empty in that case.
  return *n;
}

void mountAction(Context& ctx) {
  const auto& args = ctx.Args();
  if (args.size() != 2) PrintErrorAndExit("mount: needs REMOTE-DIR and MOUNTPOINT");
  // The worker count is checked at full width before it is narrowed to int, and stored after
  // runOptions has filled the rest of the run settings.
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  MountOptions opts{.run = commands::runOptions(ctx)};
  opts.run.workers = int(w);
  opts.readOnly = ctx.Bool("read-only");
  opts.allowOther = ctx.Bool("allow-other");
  // The flag picks the set of units, which matters for "m": 5m is 300 seconds here, but 5242880
  // bytes for the cache sizes below.
  opts.dirCacheSeconds = amountOption(ctx, "dir-cache-time", true);
  opts.cacheDir = ctx.String("cache-dir");
  opts.cacheMem = amountOption(ctx, "cache-mem", false);
  opts.cacheMaxSize = amountOption(ctx, "cache-max-size", false);
  // The mount's own --debug is the program's (tesk --debug mount ...).
  if (ctx.Bool("debug") && !showingRequests()) showRequests(false);
  session->Mount(args[0], args[1], opts);
}

}  // namespace

// The amounts have text defaults because amountOption parses them like typed values: 60s gives 60,
// 256M gives 268435456 and 10G gives 10737418240. A new default has to parse as well; an empty one
// would be refused. The cache directory is passed on unparsed and may be empty.
Command NewMountCommand() {
  return Command{
      .name = "mount",
      .usage = "Mount a remote directory as a local file system",
      .argsUsage = "<remote-dir> <mountpoint>",
      .remoteArgs = RemoteArgs::at({0}),
      .argCount = {2, 2, ""},
      .before = CreateInitCheckFunc(true, true),
      .action = mountAction,
      .options =
          {
              {"read-only", OptionKind::Switch, "", "refuse every change (EROFS)"},
              {"allow-other", OptionKind::Switch, "", "let other users reach the mount (needs user_allow_other)"},
              {"dir-cache-time", OptionKind::String, "60s", "how long listings and attributes are trusted"},
              {"cache-dir", OptionKind::String, "", "where written files are staged (default: .tesk.mount in the profile directory)"},
              {"cache-mem", OptionKind::String, "256M", "memory for blocks read, least recently used dropped first"},
              {"cache-max-size", OptionKind::String, "10G", "most bytes of existing files copied in for writing"},
              {"w", OptionKind::Int, "5", "connections for read-ahead and for the parts of large uploads (1-10)"},
              {"debug", OptionKind::Switch, "", "a line on standard error per file system call and per request"},
          },
  };
}

}  // namespace tesk

// Option checks and usage texts shared by several sub-commands.
#pragma once

#include <cstdint>
#include <string>

#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/run_options.h"

namespace tesk::commands {

// An option value the command cannot take: its message (printf-style, as
// PrintError's) on standard error, and the usage error's status.
template <class... Args>
[[noreturn]] void BadValueAndExit(const std::string& format, const Args&... values) {
  PrintError(format, values...);
  detail::exitWith(kUsageStatus);
}

// The worker count of the bulk commands: 1 to 10.
inline void checkWorkers(int64_t w) {
  if (w > 10 || w < 1) BadValueAndExit("max concurrent threads must between (1 - 10)");
}

inline const char* const kMtimeUsage =
    "file's data was last modified n*24 hours ago, same as linux find command.";

// --checksum of put and upload.
inline const char* const kUploadChecksumUsage =
    "send the MD5 of each file, so the service refuses bytes changed on the way";

inline const char* const kJsonUsage =
    "one JSON object a line per entry (name, path, type, size, time, content_type, md5), nothing else";

// Ends a command line that cannot run (missing or extra arguments, options
// that do not go together) with the usage status and "Incorrect Usage: why".
[[noreturn]] void refuseUsage(const Context& ctx, const std::string& why);

// --exclude PATTERN and --include PATTERN, --exclude-from FILE and
// --include-from FILE, all repeatable.
extern const OptionSpec kExcludeOption;
extern const OptionSpec kIncludeOption;
extern const OptionSpec kExcludeFromOption;
extern const OptionSpec kIncludeFromOption;

// --dry-run, -n.
extern const OptionSpec kDryRunOption;

// The run-wide options as the command line gives them: -q, --dry-run,
// --checksum and the rules in command-line order (a rule file's lines where
// the file stands), each false or empty for a command without the option.
// A rule that does not compile, or a rule file that cannot be read, ends
// the run as a usage error naming it. Workers are the command's to check
// and set.
RunOptions runOptions(const Context& ctx);

}  // namespace tesk::commands

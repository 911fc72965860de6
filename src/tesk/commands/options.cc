/*
 * Turns the options shared by several commands into one RunOptions value and ends the run when the
 * command line cannot be used. The option descriptions double as the names that runOptions
 * compares against, so declaring and reading a rule option stay in step. Inline patterns and the
 * lines of rule files pass through the same addRule into one filter, in the order given. Every
 * failure goes through refuseUsage, so no caller sees a half-built result.
 */
#include "tesk/commands/options.h"

#include <string>
#include <vector>

#include "common/io.h"

namespace tesk::commands {

const OptionSpec kExcludeOption{"exclude", OptionKind::List, "",
                                "leave out entries that match the pattern"};
const OptionSpec kIncludeOption{"include", OptionKind::List, "",
                                "take entries that match the pattern (only them, when no --exclude is given)"};
const OptionSpec kExcludeFromOption{"exclude-from", OptionKind::List, "",
                                    "read --exclude rules from a file, one a line"};
const OptionSpec kIncludeFromOption{"include-from", OptionKind::List, "",
                                    "read --include rules from a file, one a line"};

// The name holds the long and the short form together, so runOptions asks for "dry-run" literally
// instead of using this field.
const OptionSpec kDryRunOption{"dry-run, n", OptionKind::Switch, "",
                               "show what would be done, without changing anything"};

// Must not return: callers go on to use values that are valid only if the check before the call
// passed.
void refuseUsage(const Context& ctx, const std::string& why) {
  detail::writeErr(usageErrorText(ctx.CommandName(), why));
  detail::exitWith(kUsageStatus);
}

namespace {

// A rule that cannot do what it says ends the run before it starts.
[[noreturn]] void refuseRule(const Context& ctx, const std::string& why) { refuseUsage(ctx, why); }

// from is empty for a pattern typed on the command line. For a bad pattern p in rules.txt the
// message starts: --exclude 'p' (from rules.txt).
void addRule(const Context& ctx, PathFilter& filter, bool include, const std::string& pattern,
             const std::string& from) {
  if (common::Error err = filter.add(include, pattern)) {
    refuseRule(ctx, std::string(include ? "--include '" : "--exclude '") + pattern + "'" + from + ": " + err.text());
  }
}

// The rules of a rule file: one a line, blank lines and lines that begin
// with "#" skipped; a line ends at "\n" or "\r\n".
std::vector<std::string> ruleLines(const std::string& text) {
  // For "a\r\n\n#b\n c" the result is "a" and " c": leading blanks stay in the pattern, and "#"
  // counts only in the first column.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts; at then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    // The blank test comes first, so line[0] is read only from a line that has characters.
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    out.push_back(std::move(line));
  }
  return out;
}

// An open error is returned before file.value is dereferenced; a read error comes back through
// readAll's own result.
common::Result<std::string> readRuleFile(const std::string& path) {
  auto file = common::File::openRegular(path);
  if (file.err) return {"", file.err};
  return common::readAll(*file.value);
}

}  // namespace

RunOptions runOptions(const Context& ctx) {
  RunOptions run;
  run.quiet = ctx.Quiet();
  run.dryRun = ctx.Bool("dry-run");
  run.checksum = ctx.Bool("checksum");
  // One pass over all list options keeps their relative order. With --exclude a, --include-from f
  // (lines b and c) and --exclude d, the filter receives a, b, c, d.
  for (const auto& [name, value] : ctx.Listed()) {
    if (name == kExcludeOption.name || name == kIncludeOption.name) {
      addRule(ctx, run.filter, name == kIncludeOption.name, value, "");
    } else if (name == kExcludeFromOption.name || name == kIncludeFromOption.name) {
      const bool include = name == kIncludeFromOption.name;
      auto text = readRuleFile(value);
      // Does not return, so the loop below sees only text that was read in full.
      if (text.err) refuseRule(ctx, "--" + name + " " + value + ": " + common::reasonText(text.err));
      // Each line takes the place of its file among the rules.
      for (const auto& line : ruleLines(text.value)) addRule(ctx, run.filter, include, line, " (from " + value + ")");
    }
  }
  return run;
}

}  // namespace tesk::commands

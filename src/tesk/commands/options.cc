#include "tesk/commands/options.h"

namespace tesk::commands {

const OptionSpec kExcludeOption{"exclude", OptionKind::List, "",
                                "leave out entries that match the pattern"};
const OptionSpec kIncludeOption{"include", OptionKind::List, "",
                                "take entries that match the pattern (only them, when no --exclude is given)"};

const OptionSpec kDryRunOption{"dry-run, n", OptionKind::Switch, "",
                               "show what would be done, without changing anything"};

RunOptions runOptions(const Context& ctx) {
  RunOptions run;
  run.quiet = ctx.Quiet();
  run.dryRun = ctx.Bool("dry-run");
  run.checksum = ctx.Bool("checksum");
  for (const auto& [name, pattern] : ctx.Listed()) {
    if (name == kExcludeOption.name || name == kIncludeOption.name) {
      run.filter.add(name == kIncludeOption.name, pattern);
    }
  }
  return run;
}

}  // namespace tesk::commands

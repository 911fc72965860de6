#include "tesk/commands/options.h"

#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk::commands {

const OptionSpec kExcludeOption{"exclude", OptionKind::List, "",
                                "leave out entries that match the pattern"};
const OptionSpec kIncludeOption{"include", OptionKind::List, "",
                                "take entries that match the pattern (only them, when no --exclude is given)"};

const OptionSpec kDryRunOption{"dry-run, n", OptionKind::Switch, "",
                               "show what would be done, without changing anything"};

void applyDryRunOption(const Context& ctx) { session->dryRun = ctx.Bool("dry-run"); }

void applyFilterOptions(const Context& ctx) {
  for (const auto& [name, pattern] : ctx.Listed()) {
    if (name == kExcludeOption.name || name == kIncludeOption.name) {
      session->filter.add(name == kIncludeOption.name, pattern);
    }
  }
}

}  // namespace tesk::commands

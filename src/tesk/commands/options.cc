#include "tesk/commands/options.h"

#include "tesk/config.h"
#include "tesk/session.h"

namespace tesk::commands {

const OptionSpec kExcludeOption{"exclude", OptionKind::List, "",
                                "leave out entries that match the pattern"};
const OptionSpec kIncludeOption{"include", OptionKind::List, "",
                                "take entries that match the pattern (only them, when no --exclude is given)"};

void applyFilterOptions(const Context& ctx) {
  for (const auto& [name, pattern] : ctx.Listed()) {
    if (name == kExcludeOption.name || name == kIncludeOption.name) {
      session->filter.add(name == kIncludeOption.name, pattern);
    }
  }
}

}  // namespace tesk::commands

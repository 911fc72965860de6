#include "tesk/ops/run_options.h"

#include "tesk/front/console.h"

namespace tesk {

bool skipInDryRun(const RunOptions& run, Change kind, const std::string& subject, const std::string& target) {
  if (!run.dryRun) return false;
  if (run.quiet) return true;
  // Put together directly (a text without values is written as it is), so a
  // "%" in a name stays.
  const std::string from = OutName(subject), to = OutName(target);
  switch (kind) {
    case Change::Get:
      Print("get " + from + " to " + to + kDryRunMark);
      break;
    case Change::Put:
      Print("put " + from + " to " + to + kDryRunMark);
      break;
    case Change::Mkdir:
      Print("mkdir " + from + kDryRunMark);
      break;
    case Change::Delete:
      Print("DELETE " + from + " OK" + kDryRunMark);
      break;
    case Change::Move:
      Print("MOVE " + from + " " + to + " OK" + kDryRunMark);
      break;
    case Change::Copy:
      Print("COPY " + from + " " + to + " OK" + kDryRunMark);
      break;
    case Change::RemoveLocal:
      Print("remove " + from + kDryRunMark);
      break;
  }
  return true;
}

}  // namespace tesk

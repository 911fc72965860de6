#include "tesk/ops/run_options.h"

#include "tesk/front/console.h"

namespace tesk {

bool skipInDryRun(const RunOptions& run, Change kind, const std::string& subject, const std::string& target) {
  if (!run.dryRun) return false;
  if (run.quiet) return true;
  // Put together directly (a text without values is written as it is), so a
  // "%" in a name stays.
  switch (kind) {
    case Change::Get:
      Print("get " + subject + " to " + target + kDryRunMark);
      break;
    case Change::Put:
      Print("put " + subject + " to " + target + kDryRunMark);
      break;
    case Change::Mkdir:
      Print("mkdir " + subject + kDryRunMark);
      break;
    case Change::Delete:
      Print("DELETE " + subject + " OK" + kDryRunMark);
      break;
  }
  return true;
}

}  // namespace tesk

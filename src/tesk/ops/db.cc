// The synchronisation database read and cleaned by hand: get-db, clean-db.
#include <string>

#include "tesk/front/console.h"
#include "tesk/ops/ops.h"
#include "tesk/state/db.h"

namespace tesk::ops {

// Both paths are used exactly as typed: records are keyed by the texts sync
// was given, not by where they point.
void GetDB(const std::string& local, const std::string& remote) {
  if (auto err = initDB()) PrintErrorAndExit("get-db: init database: %v", err);
  auto value = getDBValue(local, remote);
  if (value.err) PrintErrorAndExit("get-db: %v", value.err);
  Print("%s", value.value ? encodeDBValue(*value.value, "  ") : std::string("null"));
}

void CleanDB(const std::string& localPrefix, const std::string& remotePrefix) {
  if (auto err = initDB()) PrintErrorAndExit("clean-db: init database: %v", err);
  delDBValues(localPrefix, remotePrefix);
}

}  // namespace tesk::ops

// The auth string: the credentials checked against the service, then encoded.
#include <unistd.h>

#include <string>
#include <vector>

#include "tesk/front/console.h"
#include "tesk/ops/ops.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

common::Result<std::string> makeAuthStr(const std::string& bucket, const std::string& op,
                                        const std::string& password) {
  Session probe;
  probe.Bucket = bucket;
  probe.Operator = op;
  probe.Password = password;
  if (auto err = probe.Init()) return {"", err};
  return {encodeAuthStr(bucket, op, password), {}};
}

void ops::Auth(std::vector<std::string> args) {
  if (args.empty()) {
    // Prompts go to standard error: standard output is the auth string alone.
    args.resize(3);
    askCredentials("auth", STDERR_FILENO, &args[0], &args[1], &args[2]);
  }
  if (args.size() != 3) PrintErrorAndExit("auth: invalid parameters");
  if (auto err = checkCredentials("auth", args[0], args[1], args[2])) PrintErrorAndExit("%v", err);
  auto auth = makeAuthStr(args[0], args[1], args[2]);
  if (auth.err) PrintErrorAndExit("auth: %v", auth.err);
  Print(auth.value);
}

}  // namespace tesk

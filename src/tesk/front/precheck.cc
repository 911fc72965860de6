// What runs before a sub-command's action: the "auth" global option and the
// pre-check that loads the configuration and starts the current session.
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/front/xerrors.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

void authStep(const std::string& auth, const std::string& commandName) {
  if (auth.empty()) return;
  auto err = authStrToConfig(auth);
  if (!err) {
    if (!session) {
      err = xerrors::ErrLoginFirst;
    } else {
      err = session->Init();
    }
  }
  // The hook runs before dispatch, so usually no sub-command name is known.
  if (err) PrintErrorAndExit("%s: invalid auth string", commandName.empty() ? "auth" : commandName);
}

common::Error InitAndCheck(bool needLogin, bool needArgs, Context& ctx) {
  common::Error kept;
  if (needLogin) {
    // A session from the "auth" option is used as it is; the file is not read.
    if (!session) {
      kept = readConfigFromFile(true);
      if (!kept && !session) kept = xerrors::ErrLoginFirst;
      if (!kept) kept = session->Init();
    }
  } else {
    kept = readConfigFromFile(false);
  }
  // The argument check wins over any failure above.
  if (needArgs && ctx.Args().empty() && ctx.NumFlags() == 0) return xerrors::ErrInvalidCommand;
  return kept;
}

BeforeHook CreateInitCheckFunc(bool needLogin, bool needArgs) {
  return [needLogin, needArgs](Context& ctx) -> std::optional<ExitError> {
    auto err = InitAndCheck(needLogin, needArgs, ctx);
    if (!err) return std::nullopt;
    if (err.is(xerrors::ErrInvalidCommand)) {
      return ExitError{kUsageStatus, usageErrorText(ctx.CommandName(), ctx.CommandName() + " needs an argument or an option")};
    }
    return ExitError{-1, err.text()};
  };
}

}  // namespace tesk

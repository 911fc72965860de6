// What runs before a sub-command's action: the "auth" global option and the
// pre-check that loads the configuration and starts the current session.
#include <cstdlib>

#include "nimbra/errors.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/front/xerrors.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

std::string endpointProblem() {
  const char* ep = std::getenv("TESK_ENDPOINT");
  if (!ep || !*ep) return "";
  const std::string v = ep;
  std::string rest = v;
  const size_t sep = v.find("://");
  if (sep != std::string::npos) {
    const std::string scheme = v.substr(0, sep);
    if (scheme != "http" && scheme != "https") {
      return "TESK_ENDPOINT \"" + v + "\": the scheme must be http:// or https:// (e.g. https://storage.example:8443)";
    }
    rest = v.substr(sep + 3);
  }
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string host = authority.substr(0, authority.rfind(':') == std::string::npos ? authority.size()
                                                                                         : authority.rfind(':'));
  if (host.empty()) {
    return "TESK_ENDPOINT \"" + v + "\": no host in it (e.g. https://storage.example:8443)";
  }
  return "";
}

void authStep(const std::string& auth, const std::string& commandName, bool fromEnvironment) {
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
  if (!err) return;
  const std::string where = fromEnvironment ? "\nthe auth string came from TESK_AUTH" : "";
  PrintErrorAndExit("%s: invalid auth string%s%s", commandName.empty() ? "auth" : commandName, where,
                    err.as<nimbra::Error>() ? xerrors::nextStep(err) : std::string());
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
    return ExitError{-1, err.text() + xerrors::nextStep(err)};
  };
}

}  // namespace tesk

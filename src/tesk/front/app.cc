#include "tesk/front/app.h"

#include "tesk/front/platform.h"
#include "tesk/state/session.h"

#ifndef TESK_COMPILER
#define TESK_COMPILER "unknown compiler"
#endif

namespace tesk {

std::string versionText() {
  return std::string(ProgramVersion) + " " + kOS + "/" + kArch + " " + TESK_COMPILER;
}

App CreateTeskApp() {
  App app;
  app.name = "tesk";
  app.usage = "a tool for driving Nimbra Storage";
  app.version = versionText();
  app.author = "The tesk developers <tesk-dev@nimbra.invalid>";
  // Registry order is also the order of the command list in the help.
  app.commands = {
      NewLoginCommand(),  NewLogoutCommand(), NewListSessionsCommand(), NewSwitchSessionCommand(),
      NewInfoCommand(),   NewCdCommand(),     NewPwdCommand(),          NewMkdirCommand(),
      NewLsCommand(),     NewTreeCommand(),   NewGetCommand(),          NewPutCommand(),
      NewUploadCommand(), NewRmCommand(),     NewSyncCommand(),         NewAuthCommand(),
      NewPostCommand(),   NewPurgeCommand(),  NewGetDBCommand(),        NewCleanDBCommand(),
      NewUpgradeCommand(),
      // Beyond the original set.
      NewMvCommand(),     NewCpCommand(),     NewDuCommand(),           NewCheckCommand(),  NewCatCommand(),
      NewMountCommand(),
  };
  return app;
}

}  // namespace tesk

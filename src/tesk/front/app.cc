#include "tesk/front/app.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include "tesk/front/platform.h"
#include "tesk/state/session.h"

#ifndef TESK_COMPILER
#define TESK_COMPILER "unknown compiler"
#endif

namespace tesk {

std::string versionText() {
  return std::string(ProgramVersion) + " " + kOS + "/" + kArch + " " + TESK_COMPILER;
}

void keepMemoryPrivate() {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

App CreateTeskApp() {
  App app;
  app.name = "tesk";
  app.usage = "a tool for driving Nimbra Storage";
  app.version = versionText();
  app.author = "The tesk developers <tesk-dev@nimbra.invalid>";
  // Registry order (commands/registry.h) is also the order of the command
  // list in the help.
#define TESK_REGISTER_COMMAND(Name) app.commands.push_back(New##Name##Command());
  TESK_COMMANDS(TESK_REGISTER_COMMAND)
#undef TESK_REGISTER_COMMAND
  return app;
}

}  // namespace tesk

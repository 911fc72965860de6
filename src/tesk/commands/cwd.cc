// The working-directory commands: cd, pwd and mkdir.
#include <string>

#include "tesk/command.h"
#include "tesk/config.h"
#include "tesk/session.h"

namespace tesk {

namespace {

void cdAction(Context& ctx) {
  session->Cd(ctx.Args().empty() ? "/" : ctx.Args()[0]);
  // Remembered for the next run; a session from an auth string is not stored.
  saveConfigToFile();
}

void pwdAction(Context&) { session->Pwd(); }

void mkdirAction(Context& ctx) { session->Mkdir(ctx.Args()); }

}  // namespace

Command NewCdCommand() {
  return {"cd", "Change directory", "<remote-path>", CreateInitCheckFunc(true, false), cdAction, {}};
}

Command NewPwdCommand() {
  return {"pwd", "Print working directory", "", CreateInitCheckFunc(true, false), pwdAction, {}};
}

Command NewMkdirCommand() {
  return {"mkdir", "Make directory", "<remote-dir>", CreateInitCheckFunc(true, true), mkdirAction, {}};
}

}  // namespace tesk

/*
 * Builds the description of the program that the command line front works from: its name, its
 * version text and the table of commands. The platform part of the version is fixed at compile
 * time by the preprocessor branches, and CreateTeskApp gathers it with the command objects into
 * one App returned by value.
 */
#include "tesk/app.h"

#include "tesk/session.h"

#ifndef TESK_COMPILER
// A value given by the build has to be a string literal, because versionText appends it to a
// string.
#define TESK_COMPILER "unknown compiler"
#endif

namespace tesk {

namespace {

#if defined(__x86_64__)
const char* const kArch = "amd64";
#elif defined(__i386__)
const char* const kArch = "386";
#elif defined(__aarch64__)
const char* const kArch = "arm64";
#elif defined(__arm__)
const char* const kArch = "arm";
#else
const char* const kArch = "unknown";
#endif

#if defined(__linux__)
const char* const kOS = "linux";
#elif defined(__APPLE__)
const char* const kOS = "darwin";
#else
const char* const kOS = "unknown";
#endif

}  // namespace

std::string versionText() {
  // The first operand is made a std::string so that each + joins text instead of adding pointers.
  // On 64-bit x86 Linux with no compiler name set, the part after the version reads "linux/amd64
  // unknown compiler".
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
  };
  return app;
}

}  // namespace tesk

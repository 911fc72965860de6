// The application: name, version, global options and the registry.
#pragma once

#include <string>
#include <vector>

#include "tesk/front/command.h"

namespace tesk {

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::string author;
  std::vector<Command> commands;
};

// "v0.3.8 linux/amd64 <compiler name and version>".
std::string versionText();

App CreateTeskApp();

// Leaves no dump of the process's memory (it holds the password and the key
// made from it): a core file size limit of 0, and not dumpable at all, so
// that a core_pattern that pipes dumps to a program gets nothing either.
void keepMemoryPrivate();

// Parses argv and runs the chosen sub-command; returns the exit status.
int RunApp(const App& app, const std::vector<std::string>& argv);

}  // namespace tesk

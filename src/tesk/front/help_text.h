// The help texts of the program and of each command, apart from the
// command-line parser so that they build without it.
#pragma once

#include <string>
#include <utility>

#include "tesk/front/app.h"

namespace tesk {

// An option's long name and its one-letter short form, if any.
std::pair<std::string, std::string> optionNames(const OptionSpec& o);

std::string appHelp(const App& app);
std::string commandHelp(const App& app, const Command& cmd);
std::string helpCommandHelp(const App& app);

}  // namespace tesk

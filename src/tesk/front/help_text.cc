/*
 * Builds the help texts as plain strings and prints nothing itself. The application text and the
 * text of one command share a layout: headed blocks whose lists go through one two-column
 * formatter. An option's combined name is split into long and short form first, then turned into
 * the label of its row, so labels and the check for a taken -h rest on the same split.
 */
#include "tesk/front/help_text.h"

#include <algorithm>
#include <vector>

namespace tesk {

namespace {

const char* const kHelpUsage = "Shows a list of commands or help for one command";

// A one-letter main name gets one dash, a longer one two; every kind but Switch ends in "value". A
// non-switch "output, o" becomes "--output, -o value".
std::string optionLabel(const OptionSpec& o) {
  const auto [name, alias] = optionNames(o);
  std::string label = (name.size() == 1 ? "-" : "--") + name;
  if (!alias.empty()) label += ", -" + alias;
  if (o.kind != OptionKind::Switch) label += " value";
  return label;
}

std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  // The widest label sets the column, so the subtraction below cannot wrap. With labels of 12 and
  // 10 bytes, the shorter is followed by 12 - 10 + 2 = 4 spaces.
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  for (const auto& r : rows) {
    out += "   " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> optionNames(const OptionSpec& o) {
  // Only a comma followed by a space separates the names: "quiet, q" gives "quiet" and "q", while
  // "a,b" stays one name.
  const size_t comma = o.name.find(", ");
  if (comma == std::string::npos) return {o.name, ""};
  return {o.name.substr(0, comma), o.name.substr(comma + 2)};
}

std::string appHelp(const App& app) {
  std::string out;
  out += "NAME:\n   " + app.name + " - " + app.usage + "\n\n";
  out += "USAGE:\n   " + app.name + " [global options] command [command options] [arguments...]\n\n";
  out += "VERSION:\n   " + app.version + "\n\n";
  out += "AUTHOR:\n   " + app.author + "\n\n";
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& c : app.commands) cmds.emplace_back(c.name, c.usage);
  cmds.emplace_back("help, h", kHelpUsage);
  out += "COMMANDS:\n" + table(cmds) + "\n";
  // These rows are literal text, not made from OptionSpec, so a changed global option has to be
  // edited here too.
  out += "GLOBAL OPTIONS:\n" + table({{"--quiet, -q", "not verbose"},
                                      {"--auth value", "auth string"},
                                      {"--bwlimit value", "bandwidth limit in bytes per second for all transfers together (K, M, G: KiB, MiB, GiB)"},
                                      {"--debug[=headers]", "every request on standard error (TESK_DEBUG=1)"},
                                      {"--help, -h", "show help"},
                                      {"--version, -v", "print the version"}});
  return out;
}

std::string commandHelp(const App& app, const Command& cmd) {
  std::string out;
  out += "NAME:\n   " + app.name + " " + cmd.name + " - " + cmd.usage + "\n\n";
  out += "USAGE:\n   " + app.name + " " + cmd.name + " [command options]";
  if (!cmd.argsUsage.empty()) out += " " + cmd.argsUsage;
  out += "\n\n";
  std::vector<std::pair<std::string, std::string>> rows;
  // A command may take -h for itself (du's sizes); --help stays help.
  bool ownH = false;
  for (const auto& o : cmd.options) {
    const auto [name, alias] = optionNames(o);
    ownH = ownH || name == "h" || alias == "h";
    std::string text = o.usage;
    // An Int always shows a default, 0 when none is set; a String shows one only when it is not
    // empty.
    if (o.kind == OptionKind::Int) text += " (default: " + (o.defaultValue.empty() ? "0" : o.defaultValue) + ")";
    if (o.kind == OptionKind::String && !o.defaultValue.empty()) text += " (default: \"" + o.defaultValue + "\")";
    if (o.kind == OptionKind::List) text += " (repeatable)";
    rows.emplace_back(optionLabel(o), text);
  }
  rows.emplace_back(ownH ? "--help" : "--help, -h", "show help");
  out += "OPTIONS:\n" + table(rows);
  return out;
}

std::string helpCommandHelp(const App& app) {
  return "NAME:\n   " + app.name + " help - " + kHelpUsage + "\n\nUSAGE:\n   " + app.name +
         " help [command]\n";
}

}  // namespace tesk

// The tree drawing: one listing and one drawing worker per open level, all
// lines through one output queue to the printing thread.
#include <optional>
#include <string>
#include <thread>

#include "common/lexpath.h"
#include "tesk/console.h"
#include "tesk/ops/listing.h"
#include "tesk/session.h"

namespace tesk {

namespace {

constexpr const char* kMiddle = "|-- ";
constexpr const char* kLast = "`-- ";
constexpr const char* kBelowMiddle = "!   ";
constexpr const char* kBelowLast = "    ";

}  // namespace

void Session::Tree(const std::string& path) {
  const std::string root = AbsPath(path);
  if (!IsNimbraDir(root).first) PrintErrorAndExit("%s [error opening dir]", root);
  Print("%s", root);
  TreeOutput output(ops::kListQueue);
  TreeCounts total;
  std::thread top([&] {
    total = tree(root, "", output);
    output.close();
  });
  while (auto line = output.recv()) {
    if (line->failure) {
      PrintError("%s", line->text);
    } else {
      Print(line->text);
    }
  }
  top.join();
  Print("\n%d directories, %d files", total.dirs, total.files);
  if (listingFailures > 0) detail::exitFailure();
}

TreeCounts Session::tree(const std::string& path, const std::string& prefix, TreeOutput& output) {
  const std::string dir = AbsPath(path);
  nimbra::GetObjectsConfig c;
  c.Path = dir;
  c.ObjectsChan_ = std::make_shared<nimbra::ObjectsChan>(ops::kListQueue);
  TreeCounts counts;

  auto draw = [&](const nimbra::FileInfo& entry, bool last) {
    output.send({prefix + (last ? kLast : kMiddle) + (entry.IsDir ? ops::dirName(entry.Name, color) : entry.Name)});
    if (!entry.IsDir) {
      ++counts.files;
      return;
    }
    ++counts.dirs;
    // This worker lists the subdirectory while a new one draws it; the
    // parent's listing keeps fetching meanwhile.
    TreeCounts sub = tree(common::lexpath::join({dir, entry.Name}), prefix + (last ? kBelowLast : kBelowMiddle), output);
    counts.dirs += sub.dirs;
    counts.files += sub.files;
  };
  // Holds one entry back so that the last one is known when the queue closes.
  std::thread drawer([&] {
    std::optional<nimbra::FileInfo> held = c.ObjectsChan_->recv();
    while (held) {
      std::optional<nimbra::FileInfo> next = c.ObjectsChan_->recv();
      draw(*held, !next);
      held = std::move(next);
    }
  });
  counts.err = updriver->List(c);
  drawer.join();
  if (counts.err) {
    // Shown after the entries that did arrive; the drawing goes on.
    output.send({"tree " + dir + ": " + counts.err.text(), true});
    ++listingFailures;
  }
  return counts;
}

}  // namespace tesk

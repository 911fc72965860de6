// get --delete: what a directory download leaves behind that the service no
// longer holds is removed, so that the download mirrors the remote tree.
#pragma once

#include <string>
#include <unordered_map>

namespace tesk {

class LocalTarget;
struct RunOptions;

namespace ops {

// Every entry of a remote tree, by its path from the tree's root, and
// whether it is a directory.
using RemoteNames = std::unordered_map<std::string, bool>;

// Removes below the directory rel of the target (rel "" for the target
// itself) every file, link and directory whose path from there is not in
// names, except what the run's rules leave out (kept, with the directories
// above it). Nothing is followed: a link is removed as a link, and a
// directory is entered only through its own descriptor. Each removal is one
// line "remove PATH" (in a dry run, marked, and nothing removed). Returns
// the number of failures, each reported.
int pruneLocal(const LocalTarget& target, const std::string& rel, const RemoteNames& names, const RunOptions& run);

}  // namespace ops

}  // namespace tesk

// Moves and copies on the service (mv, cp): each object is one request that
// names its source, so no byte of it passes through the client. A directory
// goes entry by entry: its directories are made first, then its files by the
// workers; a move removes the emptied source directories last.
#include <algorithm>
#include <functional>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/lexpath.h"
#include "common/pool.h"
#include "common/stop.h"
#include "tesk/display/tree_progress.h"
#include "tesk/front/console.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/move.h"
#include "tesk/ops/retry.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

// A move or copy is tried again after a failure a fresh request may not
// meet (5xx, 429, a failed connection): three more times.
constexpr int kServerOpAttempts = 4;

// Objects handed to a worker at once.
constexpr size_t kObjectBatch = 8;

// One source and where it lands.
struct Landing {
  std::string src, dst;
  bool isDir = false;
};

// One object to move or copy.
struct ObjectJob {
  std::string src, dst;
};

struct ServerRun {
  Session& s;
  bool move;
  const char* cmd() const { return move ? "mv" : "cp"; }
  const char* verb() const { return move ? "MOVE" : "COPY"; }
};

// path lies strictly below dir.
bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// What is at a remote path: nullopt when nothing; any failure but absence
// ends the run before anything changed.
std::optional<nimbra::FileInfo> lookUp(Session& s, const std::string& path) {
  auto info = s.updriver->GetInfo(path);
  if (!info.err) return info.value;
  if (ops::isNotFound(info.err)) return std::nullopt;
  PrintErrorAndExit("getinfo %s: %v", path, info.err);
}

// Every source with its landing, and the target directory to make first
// (several sources into an absent one), or the end of the run when one is
// refused: nothing has been sent then.
struct Plan {
  std::vector<Landing> landings;
  std::string makeDir;
};

Plan plan(const ServerRun& run, const std::vector<std::string>& srcArgs, const std::string& dstArg) {
  Session& s = run.s;
  const std::string dst = lp::clean(s.AbsPath(dstArg));
  const auto at = lookUp(s, dst);
  const bool slash = !dstArg.empty() && dstArg.back() == '/';
  const bool dstIsDir = at && at->IsDir;
  // Several sources, or a target named as a directory, land inside it.
  const bool into = dstIsDir || srcArgs.size() > 1 || slash;
  if (at && !dstIsDir && into) PrintErrorAndExit("%s: target %s is not a directory", run.cmd(), dst);

  Plan out;
  if (into && !at) out.makeDir = dst;
  std::set<std::string> targets;
  for (const auto& arg : srcArgs) {
    const std::string src = lp::clean(s.AbsPath(arg));
    if (src == "/") PrintErrorAndExit("%s: cannot %s the root directory", run.cmd(), run.move ? "move" : "copy");
    const auto info = lookUp(s, src);
    if (!info) PrintErrorAndExit("%s: cannot stat %s: No such file or directory", run.cmd(), src);
    const std::string target = into ? lp::join({dst, lp::base(src)}) : dst;
    if (target == src) PrintErrorAndExit("%s: %s and %s are the same", run.cmd(), src, target);
    if (info->IsDir && below(target, src)) {
      PrintErrorAndExit("%s: cannot %s directory %s into itself, %s", run.cmd(), run.move ? "move" : "copy", src,
                        target);
    }
    const auto there = target == dst ? at : lookUp(s, target);
    if (there && there->IsDir && !info->IsDir) {
      PrintErrorAndExit("%s: cannot overwrite directory %s with file %s", run.cmd(), target, src);
    }
    if (there && !there->IsDir && info->IsDir) {
      PrintErrorAndExit("%s: cannot overwrite file %s with directory %s", run.cmd(), target, src);
    }
    if (!targets.insert(target).second) {
      PrintErrorAndExit("%s: two sources would land on %s", run.cmd(), target);
    }
    out.landings.push_back({src, target, info->IsDir});
  }
  return out;
}

// What a directory source left behind for the removals of a move.
struct ListedTree {
  std::vector<std::string> dirs;  // relative paths
  // Directories that keep something (an entry the rules leave out): never
  // removed, nor any directory above them.
  std::vector<std::string> kept;
  bool complete = true;  // every entry was delivered
};

// The directories made below one target, each before anything goes into
// it; one that cannot be made fails what it would hold.
class TargetDirs {
 public:
  TargetDirs(std::string root, std::function<bool(const std::string&)> mkdir)
      : root_(std::move(root)), mkdir_(std::move(mkdir)) {}
  // rel ("" for the root) and its parents are made; false when one failed.
  bool ensure(const std::string& rel) {
    if (auto it = made_.find(rel); it != made_.end()) return it->second;
    bool ok = true;
    if (!rel.empty()) {
      const std::string up = lp::dir(rel);
      ok = ensure(up == "." ? std::string() : up);
    }
    ok = ok && mkdir_(rel.empty() ? root_ : lp::join({root_, rel}));
    made_[rel] = ok;
    return ok;
  }

 private:
  std::string root_;
  std::function<bool(const std::string&)> mkdir_;
  std::map<std::string, bool> made_;
};

// Lists a directory source and hands each file to submit as it comes, its
// target directory made first; directories without files are made as they
// come (a listing gives a directory after its contents). flush hands on
// what submit holds back, after each part of the listing. Files under a
// directory that could not be made go to failed.
ListedTree walkTree(Session& s, const PathFilter& filter, const Landing& l,
                    const std::shared_ptr<common::StopToken>& stop,
                    const std::function<bool(const std::string&)>& mkdir,
                    const std::function<void(ObjectJob)>& submit, const std::function<void()>& flush,
                    const std::function<void(std::string)>& failed) {
  ListedTree t;
  ops::ListingOptions lo{.maxLevel = -1, .stop = stop};
  if (!filter.empty()) {
    // Runs on the listing's thread; t.kept is read after wait().
    lo.skip = [&filter, &t](const nimbra::FileInfo& e) {
      if (filter.includes(e.Name, e.IsDir)) return false;
      t.kept.push_back(lp::dir(e.Name) == "." ? std::string() : lp::dir(e.Name));
      return true;
    };
  }
  TargetDirs dirs(l.dst, mkdir);
  dirs.ensure("");
  ops::Listing listing(s.updriver, l.src, std::move(lo));
  std::vector<nimbra::FileInfo> page;
  while (listing.nextUpTo(&page, ops::kListQueue)) {
    for (auto& e : page) {
      if (e.IsDir) {
        dirs.ensure(e.Name);
        t.dirs.push_back(std::move(e.Name));
        continue;
      }
      const std::string up = lp::dir(e.Name);
      if (dirs.ensure(up == "." ? std::string() : up)) {
        submit({lp::join({l.src, e.Name}), lp::join({l.dst, e.Name})});
      } else {
        failed(lp::join({l.src, e.Name}));
      }
    }
    page.clear();
    // Nothing waits for the next page.
    flush();
  }
  if (common::Error err = listing.wait()) {
    PrintError("ls %s: %v", ErrName(l.src), err);
    t.complete = false;
  }
  std::sort(t.dirs.begin(), t.dirs.end());
  return t;
}

// The tree's directories that may be removed once its files have moved: no
// failed or kept entry below them. Deepest first.
std::vector<std::string> emptiedDirs(const ListedTree& t, const std::vector<std::string>& failedRel) {
  std::set<std::string> keep;
  auto keepUp = [&keep](std::string rel) {
    // rel and every directory above it, the tree's root ("") included.
    for (;;) {
      if (!keep.insert(rel).second) return;
      if (rel.empty()) return;
      const std::string up = lp::dir(rel);
      rel = up == "." ? std::string() : up;
    }
  };
  for (const auto& k : t.kept) keepUp(k);
  for (const auto& f : failedRel) {
    const std::string up = lp::dir(f);
    keepUp(up == "." ? std::string() : up);
  }
  std::vector<std::string> out;
  for (auto it = t.dirs.rbegin(); it != t.dirs.rend(); ++it) {
    if (!keep.count(*it)) out.push_back(*it);
  }
  if (!keep.count("")) out.push_back("");
  return out;
}

void transfer(Session& s, bool move, const std::vector<std::string>& srcArgs, const std::string& dstArg,
              const RunOptions& opts) {
  const ServerRun run{s, move};
  const Plan p = plan(run, srcArgs, dstArg);
  auto stop = std::make_shared<common::StopToken>();
  std::atomic<int> failures{0};
  std::mutex failedMu;
  std::set<std::string> failedSrc;

  auto fail = [&](const std::string& what, const std::string& path, const common::Error& err) {
    PrintError("%s %s FAIL %v", what, ErrName(path), err);
    failures.fetch_add(1);
  };
  auto mkdir = [&](const std::string& path) {
    if (opts.dryRun) return true;
    if (common::Error err = s.updriver->Mkdir(path)) {
      fail("MKDIR", path, err);
      TreeFailure();
      return false;
    }
    return true;
  };
  auto one = [&](ObjectJob& job) {
    if (skipInDryRun(opts, move ? Change::Move : Change::Copy, job.src, job.dst)) return true;
    nimbra::MoveObjectConfig c{job.src, job.dst, std::nullopt};
    int attempts = 0;
    common::Error err = retryTransient(
        kServerOpAttempts,
        [&] {
          ++attempts;
          common::Error e = move ? s.updriver->Move(c) : s.updriver->Copy(c);
          // A move whose answer was lost may have happened: the source is
          // gone then, and the object is at its target.
          if (move && attempts > 1 && ops::isNotFound(e) && !s.updriver->GetInfo(job.dst).err) return common::Error();
          return e;
        },
        nimbra::isTransientFailure, [](int attempt) { doublingPause(attempt, retryPauseUnit()); });
    TreeDone(bool(err));
    if (err) {
      {
        std::lock_guard<std::mutex> lock(failedMu);
        failedSrc.insert(job.src);
      }
      PrintError("%s %s %s FAIL %v", run.verb(), ErrName(job.src), ErrName(job.dst), err);
      failures.fetch_add(1);
    } else {
      if (!opts.quiet) Print("%s %s %s OK", run.verb(), OutName(job.src), OutName(job.dst));
    }
    return true;
  };

  struct Walked {
    Landing landing;
    ListedTree tree;
  };
  std::vector<Walked> trees;
  {
    // The overall line counts objects; no byte of theirs passes here.
    TreeProgressScope overall(!opts.dryRun);
    // Objects go to the workers a few at a time: a queue of single objects
    // ran dry while the lister made a directory.
    using Batch = std::vector<ObjectJob>;
    common::WorkerPool<Batch> pool(
        size_t(opts.dryRun ? 1 : opts.workers),
        [&one](Batch& batch) {
          for (auto& job : batch) one(job);
          return true;
        },
        stop);
    Batch batch;
    const auto flush = [&] {
      if (batch.empty()) return;
      pool.submit(std::move(batch));
      batch.clear();
    };
    const auto submit = [&](ObjectJob job) {
      TreeFound();
      batch.push_back(std::move(job));
      if (batch.size() == kObjectBatch) flush();
    };
    if (!p.makeDir.empty()) mkdir(p.makeDir);
    for (const auto& l : p.landings) {
      if (!l.isDir) {
        submit({l.src, l.dst});
        continue;
      }
      ListedTree t = walkTree(
          s, opts.filter, l, stop, mkdir, submit, flush,
          [&](std::string src) {
            TreeFound();
            TreeDone(true);
            std::lock_guard<std::mutex> lock(failedMu);
            failedSrc.insert(std::move(src));
          });
      if (!t.complete) failures.fetch_add(1);
      if (move) trees.push_back({l, std::move(t)});
    }
    flush();
    pool.close();
    pool.join();
  }

  // A move removes what it emptied, deepest first; the source of a failed
  // move stays, and so does every directory above it.
  for (const auto& [landing, tree] : trees) {
    if (!tree.complete) continue;
    std::vector<std::string> failedRel;
    for (const auto& f : failedSrc) {
      if (below(f, landing.src)) failedRel.push_back(lp::rel(landing.src, f));
    }
    for (const auto& d : emptiedDirs(tree, failedRel)) {
      const std::string path = d.empty() ? landing.src : lp::join({landing.src, d});
      if (opts.dryRun) continue;
      nimbra::DeleteObjectConfig c;
      c.Path = path;
      c.Folder = true;
      if (common::Error err = s.updriver->Delete(c); err && !ops::isNotFound(err)) fail("DELETE", path, err);
    }
  }
  if (failures.load() > 0) detail::exitFailure();
}

}  // namespace

void Session::Mv(const std::vector<std::string>& srcs, const std::string& dst, const MoveOptions& opts) {
  transfer(*this, true, srcs, dst, opts.run);
}

void Session::Cp(const std::vector<std::string>& srcs, const std::string& dst, const MoveOptions& opts) {
  transfer(*this, false, srcs, dst, opts.run);
}

}  // namespace tesk

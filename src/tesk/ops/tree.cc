// The tree drawing. One thread draws, depth first; every directory is listed
// by a worker of its own, and the listing of a subdirectory starts as soon
// as its entry arrives, so that the next sibling's first page is on its way
// while the current one's subtree is drawn. All lines go through one output
// queue to the printing thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/lexpath.h"
#include "tesk/front/console.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/tree.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

constexpr const char* kMiddle = "|-- ";
constexpr const char* kLast = "`-- ";
constexpr const char* kBelowMiddle = "!   ";
constexpr const char* kBelowLast = "    ";
constexpr size_t kBlockLines = 256;

// Lines for standard output, or a listing failure for standard error.
struct TreeLine {
  std::string text;  // one line or several, without the last line feed
  bool failure = false;
};

// Threads reused from directory to directory: a thread (and the connection
// it keeps) per directory would cost more than listing a small one. run()
// never waits for a free thread, so nested jobs cannot starve each other.
class Crew {
 public:
  using Done = std::shared_ptr<common::Channel<bool>>;  // closed when the job has ended

  ~Crew() {
    for (auto& w : all_) w->inbox.close();
    for (auto& w : all_) w->thread.join();
  }

  Done run(std::function<void()> job) {
    auto done = std::make_shared<common::Channel<bool>>(1);
    Worker* w = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
      } else {
        all_.push_back(std::make_unique<Worker>());
        w = all_.back().get();
        // A thread per open level at most: each serves one listing or one
        // drawing at a time, and the crew joins it at the end of the run.
        w->thread = std::thread([this, w] { serve(w); });
      }
    }
    w->inbox.send([job = std::move(job), done] {
      job();
      done->close();
    });
    return done;
  }

 private:
  struct Worker {
    common::Channel<std::function<void()>> inbox{1};
    std::thread thread;
  };

  void serve(Worker* w) {
    while (auto job = w->inbox.recv()) {
      (*job)();
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(w);
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> all_;
};

// What one level of a tree drew, its subtrees included.
struct TreeCounts {
  int dirs = 0;
  int files = 0;
  common::Error err;  // the listing's failure, already reported
};

// The output queue and the worker threads of one tree drawing.
class TreeRun {
 public:
  // Lines are gathered into blocks so that the printing thread wakes once
  // per block, not once per line; only the drawing thread adds them.
  void line(const std::string& text) {
    if (lines_ > 0) pending_ += '\n';
    pending_ += text;
    if (++lines_ >= kBlockLines) flush();
  }
  void flush() {
    if (lines_ == 0) return;
    output_.send({std::move(pending_), false});
    pending_.clear();
    lines_ = 0;
  }
  void failure(const std::string& text) {
    flush();
    output_.send({text, true});
  }
  void close() {
    flush();
    output_.close();
  }
  std::optional<TreeLine> next() { return output_.recv(); }

  // One directory's listing, running on a crew thread.
  std::shared_ptr<ops::Listing> startListing(const std::shared_ptr<nimbra::Nimbra>& client, const std::string& dir) {
    return std::make_shared<ops::Listing>(client, dir,
                                          ops::ListingOptions{.spawn = [this](std::function<void()> job) {
                                            crew.run(std::move(job));
                                          }});
  }

  // Listings of subdirectories that failed; the drawing went on, and the
  // run then ends with status -1.
  int failures = 0;

 private:
  common::Channel<TreeLine> output_{ops::kListQueue};
  std::string pending_;
  size_t lines_ = 0;

 public:
  Crew crew;  // last, so that its threads are joined before the rest goes
};

// Draws the entries of dir as its listing delivers them, holding one back
// so that the last is known when the listing ends.
TreeCounts drawDirectory(Session& s, const TreeOptions& opts, const std::string& dir, const std::string& prefix,
                         const std::shared_ptr<ops::Listing>& listing, TreeRun& run) {
  struct Held {
    nimbra::FileInfo entry;
    std::shared_ptr<ops::Listing> sub;  // a directory's listing, started on arrival
  };
  auto take = [&]() -> std::optional<Held> {
    std::optional<nimbra::FileInfo> fi = listing->ready();
    if (!fi) {
      run.flush();  // what is drawn goes out before the drawing waits
      fi = listing->next();
      if (!fi) return std::nullopt;
    }
    Held h{std::move(*fi), nullptr};
    if (h.entry.IsDir) h.sub = run.startListing(s.updriver, common::lexpath::join({dir, h.entry.Name}));
    return h;
  };

  TreeCounts counts;
  std::optional<Held> held = take();
  while (held) {
    std::optional<Held> next = take();
    const bool last = !next;
    const nimbra::FileInfo& e = held->entry;
    if (opts.json) {
      run.line(ops::jsonEntry(e, common::lexpath::join({dir, e.Name})));
    } else {
      const std::string name = OutName(e.Name);
      run.line(prefix + (last ? kLast : kMiddle) + (e.IsDir ? ops::dirName(name, opts.color) : name));
    }
    if (e.IsDir) {
      ++counts.dirs;
      TreeCounts sub =
          drawDirectory(s, opts, held->sub->path(), prefix + (last ? kBelowLast : kBelowMiddle), held->sub, run);
      counts.dirs += sub.dirs;
      counts.files += sub.files;
    } else {
      ++counts.files;
    }
    held = std::move(next);
  }
  counts.err = listing->wait();
  if (counts.err) {
    // Shown after the entries that did arrive; the drawing goes on.
    run.failure("tree " + ErrName(dir) + ": " + counts.err.text());
    ++run.failures;
  }
  return counts;
}

// Draws one directory's entries (and their subtrees) into the run's output.
TreeCounts tree(Session& s, const TreeOptions& opts, const std::string& path, const std::string& prefix,
                TreeRun& run) {
  const std::string dir = s.AbsPath(path);
  return drawDirectory(s, opts, dir, prefix, run.startListing(s.updriver, dir), run);
}

}  // namespace

void Session::Tree(const std::string& path, const TreeOptions& opts) {
  const std::string root = AbsPath(path);
  if (!IsNimbraDir(root).first) PrintErrorAndExit("%s [error opening dir]", root);
  if (!opts.json) Print("%s", OutName(root));
  TreeRun run;
  TreeCounts total;
  auto drawn = run.crew.run([&] {
    total = tree(*this, opts, root, "", run);
    run.close();
  });
  while (auto line = run.next()) {
    if (line->failure) {
      PrintError("%s", line->text);
    } else {
      Print(line->text);
    }
  }
  drawn->recv();
  if (!opts.json) Print("\n%d directories, %d files", total.dirs, total.files);
  if (run.failures > 0) detail::exitFailure();
}

}  // namespace tesk

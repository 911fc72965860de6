// du: bytes, files and directories below a remote path, per directory,
// depth first. The directories are listed by several workers at once, each
// listing one directory; the sums are made once every listing has ended.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lexpath.h"
#include "common/stop.h"
#include "common/utf8.h"
#include "tesk/front/console.h"
#include "tesk/ops/du.h"
#include "tesk/ops/listing.h"
#include "tesk/state/json_writer.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

struct DuNode {
  std::string path;  // absolute
  std::string rel;   // from the root of the run, "" for the root
  int depth = 0;
  int64_t bytes = 0, files = 0, dirs = 0;
  std::vector<std::unique_ptr<DuNode>> children;  // in listing order
};

// The directories still to list, shared by the workers; the run is over
// when none is queued and none is being listed.
class DuQueue {
 public:
  void push(DuNode* n) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(n);
    cv_.notify_one();
  }
  // The next directory, or null once the walk is over.
  DuNode* take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
    if (queue_.empty()) return nullptr;
    DuNode* n = queue_.front();
    queue_.pop_front();
    ++busy_;
    return n;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--busy_ == 0 && queue_.empty()) cv_.notify_all();
  }
  // Counts the root before any worker starts.
  explicit DuQueue(DuNode* root) : queue_{root} {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DuNode*> queue_;
  int busy_ = 0;
};

std::string relJoined(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

// Lists one directory: its files are summed into it, its directories
// become children to list. False when the listing failed (reported).
bool listOne(Session& s, const PathFilter& filter, DuNode& n, DuQueue& queue,
             const std::shared_ptr<common::StopToken>& stop) {
  ops::Listing listing(s.updriver, n.path, {.stop = stop});
  std::vector<nimbra::FileInfo> page;
  while (listing.nextUpTo(&page, ops::kListQueue)) {
    for (auto& e : page) {
      const std::string rel = relJoined(n.rel, e.Name);
      if (!filter.empty() && !filter.includes(rel, e.IsDir)) continue;
      if (!e.IsDir) {
        n.bytes += e.Size;
        ++n.files;
        continue;
      }
      auto child = std::make_unique<DuNode>();
      child->path = lp::join({n.path, e.Name});
      child->rel = rel;
      child->depth = n.depth + 1;
      n.children.push_back(std::move(child));
    }
    page.clear();
  }
  for (auto& c : n.children) queue.push(c.get());
  if (common::Error err = listing.wait(); err && !stop->stopped()) {
    PrintError("du %s: %v", ErrName(n.path), err);
    return false;
  }
  return true;
}

// Adds the children's sums into each directory, deepest first.
void sum(DuNode& n) {
  for (auto& c : n.children) {
    sum(*c);
    n.bytes += c->bytes;
    n.files += c->files;
    n.dirs += 1 + c->dirs;
  }
}

std::string duLine(const DuNode& n, bool human, bool json) {
  if (json) {
    JSONWriter w;
    w.forDisplay().beginObject();
    w.key("path").string(common::markInvalidBytes(n.path));
    w.key("bytes").integer(n.bytes);
    w.key("files").integer(n.files);
    w.key("dirs").integer(n.dirs);
    w.endObject();
    return w.text();
  }
  return (human ? humanizeSize(n.bytes) : std::to_string(n.bytes)) + "\t" + std::to_string(n.files) + "\t" + OutName(n.path);
}

// Depth first, each directory after what it holds, down to maxDepth.
void printTree(const DuNode& n, int maxDepth, bool human, bool json, std::string* out) {
  if (maxDepth < 0 || n.depth < maxDepth) {
    for (const auto& c : n.children) printTree(*c, maxDepth, human, json, out);
  }
  *out += duLine(n, human, json) + "\n";
  // Written in blocks, so that a large tree is not held as one text.
  if (out->size() >= 1 << 16) {
    PrintPartial(*out);
    out->clear();
  }
}

}  // namespace

void Session::Du(const std::string& remotePath, const DuOptions& opts) {
  const int maxDepth = opts.maxDepth;
  const bool human = opts.human, json = opts.json;
  const std::string path = lp::clean(AbsPath(remotePath));
  auto root = std::make_unique<DuNode>();
  root->path = path;
  if (path != "/") {
    auto info = updriver->GetInfo(path);
    if (info.err) PrintErrorAndExit("getinfo %s: %v", path, info.err);
    if (!info.value.IsDir) {
      // A file is its own total.
      root->bytes = info.value.Size;
      root->files = 1;
      std::string out;
      printTree(*root, maxDepth, human, json, &out);
      PrintPartial(out);
      return;
    }
  }
  auto stop = std::make_shared<common::StopToken>();
  DuQueue queue(root.get());
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < opts.run.workers; ++i) {
    threads.emplace_back([&] {
      while (DuNode* n = queue.take()) {
        if (!listOne(*this, opts.run.filter, *n, queue, stop)) failed.fetch_add(1);
        queue.done();
      }
    });
  }
  for (auto& t : threads) t.join();
  ops::exitIfStopped(*stop);
  sum(*root);
  std::string out;
  printTree(*root, maxDepth, human, json, &out);
  PrintPartial(out);
  if (failed.load() > 0) detail::exitFailure();
}

}  // namespace tesk

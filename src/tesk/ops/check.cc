// check: a local tree against a remote one, changing nothing. The remote
// tree is listed while the local one is walked; files of the same size are
// then compared by MD5 (the service's from a HEAD, the local one read from
// the file) by several workers.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/io.h"
#include "common/lexpath.h"
#include "common/pool.h"
#include "common/stop.h"
#include "tesk/front/console.h"
#include "tesk/ops/check.h"
#include "tesk/ops/listing.h"
#include "tesk/ops/local_walk.h"
#include "tesk/state/db.h"
#include "tesk/state/session.h"

namespace tesk {

namespace lp = common::lexpath;

namespace {

enum class Difference { OnlyLocal, OnlyRemote, Kind, Size, Content };

const char* differenceText(Difference d) {
  switch (d) {
    case Difference::OnlyLocal:
      return "only local";
    case Difference::OnlyRemote:
      return "only remote";
    case Difference::Kind:
      return "type differs";
    case Difference::Size:
      return "size differs";
    case Difference::Content:
      return "content differs";
  }
  return "";
}

struct Found {
  std::string rel;
  Difference kind;
  bool dir = false;
};

struct LocalSide {
  std::map<std::string, common::FileStat> entries;  // by path from the root
  int failures = 0;
};

// The local tree below root, rules applied, without the root itself.
void walkLocalSide(const std::string& root, const PathFilter& filter, LocalSide* out) {
  walkLocal(root, filter, [&](const std::string& path, const common::FileStat& info, const common::Error& err) {
    std::string rel = path.substr(std::min(root.size(), path.size()));
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (err) {
      PrintError("check %s: %v", path, err);
      ++out->failures;
      if (!info.is_dir) return;
    }
    if (!rel.empty()) out->entries.emplace(std::move(rel), info);
  });
}

// One pair of files of the same size, compared by digest.
struct DigestJob {
  std::string rel, local, remote, remoteMd5;
};

}  // namespace

void Session::Check(const std::string& localPath, const std::string& remotePath, const CheckOptions& opts) {
  const PathFilter& filter = opts.run.filter;
  const bool sizeOnly = opts.sizeOnly;
  const std::string remote = lp::clean(AbsPath(remotePath));
  auto lst = common::statPath(localPath);
  if (lst.err) PrintErrorAndExit("check: %v", lst.err);
  nimbra::FileInfo top;
  if (remote == "/") {
    top.IsDir = true;
  } else {
    auto info = updriver->GetInfo(remote);
    if (info.err) PrintErrorAndExit("getinfo %s: %v", remote, info.err);
    top = info.value;
  }
  if (top.IsDir != lst.value.is_dir) {
    PrintErrorAndExit("check: %s is a %s and %s a %s", localPath, lst.value.is_dir ? "directory" : "file", remote,
                      top.IsDir ? "directory" : "file");
  }

  const auto localFile = [&](const std::string& rel) {
    return top.IsDir ? (!localPath.empty() && localPath.back() == '/' ? localPath + rel : localPath + "/" + rel)
                     : localPath;
  };
  const auto remoteFile = [&](const std::string& rel) { return top.IsDir ? lp::join({remote, rel}) : remote; };

  // The digests are compared by the workers while the listing still comes.
  std::mutex mu;
  std::vector<Found> found;
  std::atomic<int> failures{0};
  std::atomic<int> unverified{0};
  auto compare = [&](DigestJob& job) {
    std::string want = job.remoteMd5;
    if (want.empty()) {
      auto info = updriver->GetInfo(job.remote);
      if (info.err) {
        PrintError("getinfo %s: %v", ErrName(job.remote), info.err);
        failures.fetch_add(1);
        return true;
      }
      want = info.value.MD5;
    }
    if (want.empty()) {
      PrintError("check %s: not verified: the service reports no MD5 for it", ErrName(job.remote));
      unverified.fetch_add(1);
      return true;
    }
    auto have = md5File(job.local);
    if (have.err) {
      PrintError("check %s: %v", job.local, have.err);
      failures.fetch_add(1);
      return true;
    }
    if (common::asciiLower(want) != have.value) {
      std::lock_guard<std::mutex> lock(mu);
      found.push_back({job.rel, Difference::Content});
    }
    return true;
  };
  common::WorkerPool<DigestJob> pool(size_t(opts.run.workers), compare);
  // A file of the same size on both sides. Its directory is one on both:
  // the local walk went into it, and the remote file lies below it.
  auto sameSize = [&](const std::string& rel, const common::FileStat& l, const nimbra::FileInfo& r) {
    if (!l.is_dir && !r.IsDir && l.size == r.Size && !sizeOnly) {
      pool.submit({rel, localFile(rel), remoteFile(rel), r.MD5});
    }
  };

  LocalSide local;
  std::map<std::string, nimbra::FileInfo> remoteEntries;
  if (top.IsDir) {
    auto stop = std::make_shared<common::StopToken>();
    ops::ListingOptions lo{.maxLevel = -1, .stop = stop,
                           .ending = [remote](const common::Error& err) { return ops::listingFailure(remote, err); }};
    if (!filter.empty()) lo.skip = [&filter](const nimbra::FileInfo& e) { return !filter.includes(e.Name, e.IsDir); };
    ops::Listing listing(updriver, remote, std::move(lo));
    // The local tree is known before the remote entries are looked at; the
    // listing waits meanwhile in its queue.
    walkLocalSide(localPath, filter, &local);
    std::vector<nimbra::FileInfo> page;
    while (listing.nextUpTo(&page, ops::kListQueue)) {
      for (auto& e : page) {
        if (auto it = local.entries.find(e.Name); it != local.entries.end()) sameSize(e.Name, it->second, e);
        std::string rel = e.Name;
        remoteEntries.emplace(std::move(rel), std::move(e));
      }
      page.clear();
    }
    const common::Error err = listing.wait();
    if (stop->stopped() || err) {
      pool.cancel();
      pool.join();
    }
    ops::exitIfStopped(*stop);
    if (err) PrintErrorAndExit("ls %s: %v", remote, err);
  } else {
    // Two files: the entry is the file itself.
    top.Name = lp::base(localPath);
    local.entries.emplace(top.Name, lst.value);
    remoteEntries.emplace(top.Name, top);
    sameSize(top.Name, lst.value, top);
  }
  pool.close();
  failures.fetch_add(local.failures);

  // An entry counts only where its directory is a directory on both sides:
  // below a directory found on one side only, that one line says it all.
  auto bothDirs = [&](const std::string& rel) {
    const std::string up = lp::dir(rel);
    if (up == ".") return true;
    auto l = local.entries.find(up);
    auto r = remoteEntries.find(up);
    return l != local.entries.end() && r != remoteEntries.end() && l->second.is_dir && r->second.IsDir;
  };
  std::vector<Found> listed;
  int64_t files = 0;
  auto l = local.entries.begin();
  auto r = remoteEntries.begin();
  while (l != local.entries.end() || r != remoteEntries.end()) {
    const bool takeL = r == remoteEntries.end() || (l != local.entries.end() && l->first <= r->first);
    const bool takeR = l == local.entries.end() || (r != remoteEntries.end() && r->first <= l->first);
    const std::string& rel = takeL ? l->first : r->first;
    if (bothDirs(rel)) {
      if (takeL && takeR) {
        const bool ld = l->second.is_dir, rd = r->second.IsDir;
        if (ld != rd) {
          listed.push_back({rel, Difference::Kind});
        } else if (!ld) {
          ++files;
          if (l->second.size != r->second.Size) listed.push_back({rel, Difference::Size});
        }
      } else if (takeL) {
        listed.push_back({rel, Difference::OnlyLocal, l->second.is_dir});
        if (!l->second.is_dir) ++files;
      } else {
        listed.push_back({rel, Difference::OnlyRemote, r->second.IsDir});
        if (!r->second.IsDir) ++files;
      }
    }
    if (takeL) ++l;
    if (takeR) ++r;
  }
  pool.join();
  found.insert(found.end(), listed.begin(), listed.end());

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rel < b.rel; });
  std::string out;
  int counts[5] = {};
  for (const auto& f : found) {
    ++counts[int(f.kind)];
    out += std::string(differenceText(f.kind)) + " " + OutName(f.rel) + (f.dir ? "/" : "") + "\n";
  }
  PrintPartial(out);
  if (!opts.run.quiet) {
    const std::string n = std::to_string(files) + (files == 1 ? " file" : " files");
    if (found.empty()) {
      PrintError("check: no differences in %v", n);
    } else {
      std::string detail;
      for (int k = 0; k < 5; ++k) {
        if (counts[k] == 0) continue;
        detail += (detail.empty() ? "" : ", ") + std::to_string(counts[k]) + " " + differenceText(Difference(k));
      }
      PrintError("check: %v in %v (%v)", std::to_string(found.size()) + (found.size() == 1 ? " difference" : " differences"),
                 n, detail);
    }
  }
  if (!found.empty() || failures.load() > 0) detail::exitFailure();
}

}  // namespace tesk

// Directory listing pages, order, limits and usage.
#include "client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

using namespace emutest;
using testsupport::Emulator;

namespace {
// Drives a running emulator over HTTP and checks its folder listings (page sizes, byte order, both
// directions, refused limits) and the usage total of a bucket. Objects arrive in two ways:
// emu.putObject places them without moving the running total, while requests sent through a Client
// do move it. Paging hands the iter of one reply back as X-List-Iter in the next request until it
// equals kEnd, the marker of the last page. The usage tests hold the service's total against a
// recount or a walk of the files on disk.
const char* kEnd = "g2gCZAAEbmV4dGQAA2VvZg";

// Padding to three digits makes byte order agree with numeric order for 0 to 999: name(7) is
// "f007" and sorts before "f010". Tests that compare a listing with names generated in a loop
// depend on this.
std::string name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%03d", i);
  return buf;
}
}  // namespace

TEST(EmulatorListing, PagesOf50) {
  Emulator emu;
  // File i holds i bytes, so the length in a listing entry can be checked against the number in
  // its name; f000 covers the empty file.
  for (int i = 0; i < 120; ++i) emu.putObject("testbucket", "big/" + name(i), std::string(size_t(i), 'x'));
  Client c(emu);
  std::vector<std::string> seen;
  std::vector<size_t> pages;
  std::string iter;
  // Three pages are expected. The bound of five turns an end marker that never arrives into a
  // failed check below instead of an endless loop.
  for (int page = 0; page < 5; ++page) {
    Headers h = {{"X-Nimbra-Folder", "true"}, {"X-List-Limit", "50"}, {"Accept", "application/json"}};
    if (!iter.empty()) h.emplace_back("X-List-Iter", iter);
    auto r = c.request("GET", "/testbucket/big", h);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    pages.push_back(j["files"].size());
    for (auto& f : j["files"]) {
      seen.push_back(f["name"]);
      EXPECT_EQ(f["type"], "application/octet-stream");
      // substr(1) drops the "f" and stoi reads past the leading zeros: "f042" gives 42, the size
      // that file was written with.
      EXPECT_EQ(f["length"], std::stoi(f["name"].get<std::string>().substr(1)));
      EXPECT_GT(f["last_modified"].get<int64_t>(), 1600000000);
    }
    iter = j["iter"];
    if (iter == kEnd) break;
  }
  // 120 names at 50 a page. The short third page already carries the end marker, so no empty
  // fourth page follows it.
  EXPECT_EQ(pages, (std::vector<size_t>{50, 50, 20}));
  // Fatal on a wrong count, because the loop below indexes seen up to 119.
  ASSERT_EQ(seen.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(seen[size_t(i)], name(i));
  EXPECT_EQ(iter, kEnd);
}

// Pages come from a kept snapshot of the directory; whatever changes in it
// between pages, by hand or through the service, shows in the later pages
// exactly as a fresh read would show it.
TEST(EmulatorListing, LaterPagesSeeChangesMadeBetweenPages) {
  Emulator emu;
  Client c(emu);
  for (int i = 0; i < 250; ++i) emu.putObject("testbucket", "big/" + name(i), "x");
  for (int i = 0; i < 30; ++i) emu.putObject("testbucket", "other/" + name(i), "y");
  // Fetches one page and returns its names with the iter for the next call. The status check is an
  // EXPECT because a fatal gtest assertion returns void, which a lambda that yields a value cannot
  // do.
  auto page = [&](const std::string& dir, const std::string& order, const std::string& iter, int limit = 100) {
    Headers h = {{"X-Nimbra-Folder", "true"}, {"X-List-Limit", std::to_string(limit)}, {"X-List-Order", order}};
    if (!iter.empty()) h.emplace_back("X-List-Iter", iter);
    auto r = c.request("GET", "/testbucket/" + dir, h);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    std::vector<std::string> names;
    for (auto& f : j["files"]) names.push_back(f["name"]);
    return std::make_pair(names, j["iter"].get<std::string>());
  };
  // change acts on the bucket itself; added and gone only carry the same effect over to present,
  // the expected set of names, so the two have to agree.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> added, gone;  // in the second page
  };
  // The cases run in order on one bucket and add up: f150x is still there in the later cases. The
  // names fall on both sides of the page cuts: ascending, f060 lies within the first page and f171
  // beyond it; descending, it is the other way round.
  std::vector<Case> cases = {
      {"nothing", [] {}, {}, {}},
      {"a file by hand", [&] { emu.putObject("testbucket", "big/f150x", "z"); }, {"f150x"}, {}},
      {"a removal by hand", [&] { ::unlink((emu.root() + "/testbucket/big/f060").c_str()); }, {}, {"f060"}},
      {"a file through the service",
       [&] { ASSERT_EQ(c.request("PUT", "/testbucket/big/f040x", {}, "q").status, 200); }, {"f040x"}, {}},
      {"a removal through the service",
       [&] { ASSERT_EQ(c.request("DELETE", "/testbucket/big/f171").status, 200); }, {}, {"f171"}},
      {"a directory through the service",
       [&] { ASSERT_EQ(c.request("POST", "/testbucket/big/f172d", {{"folder", "true"}}).status, 200); }, {"f172d"},
       {}},
  };
  // A std::set of strings iterates in byte order, the order of the listing, so a slice of it can
  // serve directly as the expected answer.
  std::set<std::string> present;
  for (int i = 0; i < 250; ++i) present.insert(name(i));
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // older than a clock tick: the first pages keep a snapshot
    // Two listings of one directory are open at once, one in each direction, and each is resumed
    // later with its own iter.
    auto [p1, it1] = page("big", "asc", "");
    auto [d1, dit1] = page("big", "desc", "");
    page("other", "asc", "", 10);  // another directory's snapshot in between
    cs.change();
    for (auto& a : cs.added) present.insert(a);
    for (auto& g : cs.gone) present.erase(g);
    // After the first page (read before the change) come exactly the names
    // there are now beyond its last, in order.
    auto rest = [&](const std::string& order, std::string it) {
      std::vector<std::string> seen;
      while (it != kEnd) {
        auto [p, next] = page("big", order, it);
        seen.insert(seen.end(), p.begin(), p.end());
        it = next;
      }
      return seen;
    };
    // Full first pages make the back() calls below valid and fix the cut from which the remaining
    // names are worked out.
    ASSERT_EQ(p1.size(), 100u);
    ASSERT_EQ(d1.size(), 100u);
    std::vector<std::string> up(present.upper_bound(p1.back()), present.end());
    EXPECT_EQ(rest("asc", it1), up);
    // Descending, the rest is whatever sorts before the last name seen; lower_bound leaves that
    // name itself out. In the first case d1 ends at f150, so the rest runs from f149 down to f000.
    std::vector<std::string> down(present.begin(), present.lower_bound(d1.back()));
    std::reverse(down.begin(), down.end());
    EXPECT_EQ(rest("desc", dit1), down);
  }
}

// One directory of six entries serves the whole test: the indexes 0 and 5 and the split into pages
// of four and two follow from this setup.
TEST(EmulatorListing, OrderTypesAndLimits) {
  Emulator emu;
  Client c(emu);
  // Byte order: upper case before lower case, "a" before "a b" before "ab".
  for (const char* n : {"b.txt", "B.txt", "a b", "ab", "a"}) emu.putObject("testbucket", std::string("d/") + n, "1");
  ASSERT_EQ(c.request("POST", "/testbucket/d/sub", {{"folder", "true"}, {"x-nimbra-folder", "true"}}).status, 200);
  // The path ends in a slash here, while the first test lists "big" without one; both forms are
  // accepted.
  auto list = [&](Headers extra) {
    Headers h = {{"X-Nimbra-Folder", "true"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return c.request("GET", "/testbucket/d/", h);
  };
  auto names = [](const Reply& r) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(r.body);
    for (auto& f : j["files"]) out.push_back(f["name"]);
    return out;
  };
  auto r = list({});
  ASSERT_EQ(r.status, 200);
  // The codes behind this order: "B" is 0x42 and "a" is 0x61, and the space in "a b" is 0x20,
  // below the "b" of "ab" at 0x62. "a" is a prefix of the next two and so precedes them.
  EXPECT_EQ(names(r), (std::vector<std::string>{"B.txt", "a", "a b", "ab", "b.txt", "sub"}));
  auto j = nlohmann::json::parse(r.body);
  // putObject is given no type, here or in the first test: B.txt comes back as text/plain, the
  // names without an extension there as application/octet-stream.
  EXPECT_EQ(j["files"][0]["type"], "text/plain");
  EXPECT_EQ(j["files"][5]["type"], "folder");
  EXPECT_EQ(j["iter"], kEnd);

  r = list({{"X-List-Order", "desc"}, {"X-List-Limit", "4"}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"sub", "b.txt", "ab", "a b"}));
  std::string it = nlohmann::json::parse(r.body)["iter"];
  // Four of six names have been delivered, so this page must hand out a real iter; the request
  // after it depends on that.
  ASSERT_NE(it, kEnd);
  r = list({{"X-List-Order", "desc"}, {"X-List-Limit", "4"}, {"X-List-Iter", it}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "B.txt"}));
  EXPECT_EQ(nlohmann::json::parse(r.body)["iter"], kEnd);

  // Bad limits are refused rather than clamped or replaced by a default. 4096 is the largest one
  // accepted, as the next check shows.
  for (const char* bad : {"0", "-5", "4097", "ten"}) EXPECT_EQ(list({{"X-List-Limit", bad}}).status, 400) << bad;
  EXPECT_EQ(list({{"X-List-Limit", "4096"}}).status, 200);
  EXPECT_EQ(list({{"X-List-Order", "sideways"}}).status, 400);

  // An empty directory gives one empty page with the end marker; a missing one 404.
  r = c.request("GET", "/testbucket/d/sub", {{"X-Nimbra-Folder", "true"}});
  j = nlohmann::json::parse(r.body);
  EXPECT_TRUE(j["files"].empty());
  EXPECT_EQ(j["iter"], kEnd);
  EXPECT_EQ(c.request("GET", "/testbucket/none/", {{"X-Nimbra-Folder", "true"}}).status, 404);
  // Listing a file is refused.
  EXPECT_EQ(c.request("GET", "/testbucket/d/a", {{"X-Nimbra-Folder", "true"}}).status, 400);
}

TEST(EmulatorListing, Usage) {
  Emulator emu;
  Client c(emu);
  auto r = c.request("GET", "/testbucket/?usage");
  EXPECT_EQ(r.status, 200);
  // The body is the bare byte count in decimal, so the checks compare it as text or read it with
  // stoll.
  EXPECT_EQ(r.body, "0");
  emu.putObject("testbucket", "a/b/c.bin", std::string(1000, 'x'));
  ASSERT_EQ(c.request("PUT", "/testbucket/top.bin", {}, std::string(234, 'y')).status, 200);
  // The total is kept, not walked: a file dropped in by hand counts after a recount.
  EXPECT_EQ(c.request("GET", "/testbucket/?usage").body, "234");
  // recount returns the fresh totals by bucket and the service adopts them: the usage request
  // after it reports 1000 + 234.
  EXPECT_EQ(emu.recount()["testbucket"], 1234);
  EXPECT_EQ(c.request("GET", "/testbucket/?usage").body, "1234");
  // The recount walks the whole bucket (spread over threads); a link to a
  // file counts that file, a link to a directory is not entered.
  for (int d = 0; d < 20; ++d) emu.putObject("testbucket", "w/" + name(d) + "/.hidden", std::string(size_t(d), 'z'));
  // The link target is relative to the link's own directory, so it means a/b/c.bin and adds those
  // 1000 bytes a second time.
  ASSERT_EQ(::symlink("c.bin", (emu.root() + "/testbucket/a/b/link.bin").c_str()), 0);
  // Entering this link would count a/b/c.bin and link.bin once more and put the total 2000 too
  // high.
  ASSERT_EQ(::symlink("a", (emu.root() + "/testbucket/loop").c_str()), 0);
  // The files named .hidden hold 0 + 1 + ... + 19 = 190 bytes, so names with a leading dot count
  // too; the sum is 2424.
  EXPECT_EQ(emu.recount()["testbucket"], 1234 + 190 + 1000);
  r = c.request("GET", "/testbucket/?usage");
  EXPECT_EQ(r.body, std::to_string(1234 + 190 + 1000));
  // Only at the bucket root and only for GET; the recount only by POST.
  EXPECT_EQ(c.request("GET", "/testbucket/a/?usage").status, 400);
  EXPECT_EQ(testsupport::httpRequest("GET", emu.url() + "/_emulator/recount").status, 405);
}

// The running total after every kind of change through the service equals
// a fresh walk of the bucket; files already in the root count at start-up.
TEST(EmulatorListing, UsageStaysExactThroughEveryChange) {
  Emulator emu;
  Client c(emu);
  auto usage = [&] { return std::stoll(c.request("GET", "/testbucket/?usage").body); };
  // Measures the disk without asking the emulator. A leftover file from a refused or replaced
  // write would raise this sum and show up as a difference from a total that leaves it out.
  auto walk = [&] {
    int64_t sum = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(emu.root() + "/testbucket"))
      if (e.is_regular_file()) sum += int64_t(e.file_size());
    return sum;
  };
  // Sends data in parts of 1 MiB with ids from 0. For 2 MiB + 77 bytes, parts 0 and 1 are full and
  // part 2 holds 77, since substr stops at the end of the string.
  auto multipart = [&](const std::string& uri, const std::string& data) {
    auto r = c.request("PUT", uri,
                       {{"X-Nimbra-Multi-Stage", "initiate"}, {"X-Nimbra-Multi-Length", std::to_string(data.size())},
                        {"X-Nimbra-Multi-Part-Size", "1048576"}});
    ASSERT_EQ(r.status / 100, 2) << r.body;
    std::string uuid = r.header("x-nimbra-multi-uuid");
    for (size_t off = 0, id = 0; off < data.size(); off += 1048576, ++id)
      ASSERT_EQ(c.request("PUT", uri,
                          {{"X-Nimbra-Multi-Stage", "upload"}, {"X-Nimbra-Multi-Uuid", uuid},
                           {"X-Nimbra-Part-Id", std::to_string(id)}},
                          data.substr(off, 1048576))
                    .status / 100,
                2);
    ASSERT_EQ(c.request("PUT", uri, {{"X-Nimbra-Multi-Stage", "complete"}, {"X-Nimbra-Multi-Uuid", uuid}}).status / 100,
              2);
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // Later steps use what earlier ones left: the copy reads f001 after it has grown to 5000 bytes,
  // the move takes that copy, and the removals delete the moved file.
  std::vector<Step> steps = {
      {"new files", [&] {
         for (int i = 0; i < 5; ++i)
           ASSERT_EQ(c.request("PUT", "/testbucket/d/" + name(i), {}, std::string(size_t(100 * i + 7), 'a')).status, 200);
       }},
      {"a larger and a smaller overwrite", [&] {
         // f001 grows from 107 to 5000 bytes and f004 shrinks from 407 to 1, so the total must
         // move by the differences, +4893 and -406, not by the new sizes.
         ASSERT_EQ(c.request("PUT", "/testbucket/d/f001", {}, std::string(5000, 'b')).status, 200);
         ASSERT_EQ(c.request("PUT", "/testbucket/d/f004", {}, "c").status, 200);
       }},
      {"a multipart upload", [&] { multipart("/testbucket/m/big.bin", std::string(2 * 1048576 + 77, 'm')); }},
      {"a multipart upload over a file", [&] { multipart("/testbucket/d/f002", std::string(1048576 + 5, 'n')); }},
      {"a copy, new and over a file", [&] {
         // The new name adds 5000 bytes; the copy over f003 adds 4693, because the 307 bytes it
         // replaces go away.
         ASSERT_EQ(c.request("PUT", "/testbucket/d/copy", {{"X-Nimbra-Copy-Source", "/testbucket/d/f001"}}).status, 200);
         ASSERT_EQ(c.request("PUT", "/testbucket/d/f003", {{"X-Nimbra-Copy-Source", "/testbucket/d/f001"}}).status, 200);
       }},
      {"a move, new and over a file", [&] {
         // Moving to a new name leaves the total alone. Moving f003 onto f000 lowers it by 7, the
         // size of the file that is replaced.
         ASSERT_EQ(c.request("PUT", "/testbucket/e/moved", {{"X-Nimbra-Move-Source", "/testbucket/d/copy"}}).status,
                   200);
         ASSERT_EQ(c.request("PUT", "/testbucket/d/f000", {{"X-Nimbra-Move-Source", "/testbucket/d/f003"}}).status,
                   200);
       }},
      {"removals", [&] {
         ASSERT_EQ(c.request("DELETE", "/testbucket/d/f001").status, 200);
         ASSERT_EQ(c.request("DELETE", "/testbucket/e/moved").status, 200);
         ASSERT_EQ(c.request("DELETE", "/testbucket/e", {{"x-nimbra-folder", "true"}}).status, 200);
       }},
      {"refused changes", [&] {
         // Three kinds of refusal: a file in the place of a directory, a path leading through the
         // file f000, and a digest of other bytes. The total has to match the disk after these as
         // well.
         ASSERT_EQ(c.request("PUT", "/testbucket/d", {}, "x").status, 409);
         ASSERT_EQ(c.request("PUT", "/testbucket/d/f000/x", {}, "x").status, 409);
         ASSERT_EQ(c.request("PUT", "/testbucket/d/f004", {{"Content-MD5", md5("other")}}, "x").status, 400);
       }},
      {"parallel uploads of one name", [&] {
         // Eighty uploads with eighty different sizes, from 1 to 269 bytes, replace one another in
         // an unknown order. Taking off the wrong predecessor's size would leave the total wrong.
         std::vector<std::thread> ts;
         for (int t = 0; t < 8; ++t)
           ts.emplace_back([&, t] {
             // A Client holds one curl handle, which two threads must not use at the same time.
             Client own(emu);
             for (int i = 0; i < 10; ++i)
               EXPECT_EQ(own.request("PUT", "/testbucket/same", {}, std::string(size_t(1 + t * 37 + i), 's')).status,
                         200);
           });
         // Without the joins, usage and walk could be read while uploads are still running and
         // differ for that reason alone.
         for (auto& t : ts) t.join();
       }},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.what);
    // A failed ASSERT inside a step leaves only its lambda, so the totals are still compared and
    // the next step still runs.
    st.run();
    EXPECT_EQ(usage(), walk());
  }
  // Keeps the comparisons from passing on an almost empty bucket: m/big.bin and d/f002 alone come
  // to 3 MiB + 82 bytes.
  ASSERT_GT(walk(), 3 * 1048576);
  // Another emulator started on this root counts what it finds there.
  Emulator again({"--root", emu.root()});
  // The first emulator still runs on this root, but no request changes the files any more, so the
  // start-up count and the walk see the same state.
  EXPECT_EQ(std::stoll(Client(again).request("GET", "/testbucket/?usage").body), walk());
}

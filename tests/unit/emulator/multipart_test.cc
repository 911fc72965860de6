// Multipart uploads: the three stages, inspection and the size rules.
#include "client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace emutest;
using testsupport::Emulator;

namespace {
// Takes multipart uploads through the emulator stage by stage and checks what is accepted, what is
// refused and what the finished object holds. initiate opens an upload, and its reply names it in
// x-nimbra-multi-uuid; part then sends the pieces, with ids from 0, and complete joins them into
// the object. Upload and complete requests need that uuid together with the uri it was issued for.
// The helpers return the reply unjudged, so the tests can use them for expected failures too. kMiB
// is both the smallest part size accepted and the unit part sizes must be a multiple of.
constexpr size_t kMiB = 1048576;

// Repeatable test data: the same seed gives the same bytes, and a smaller n gives a prefix of the
// longer string. The multiplication relies on unsigned wrap-around, which is well defined.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned v = seed;
  for (auto& ch : s) {
    v = v * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after very few steps;
    // the lowest one merely alternates.
    ch = char(v >> 24);
  }
  return s;
}

// Sizes are left to the caller: with an empty extra the request has no part size at all, which one
// of the failure checks needs. The type sent here becomes the content type of the finished object.
Reply initiate(Client& c, const std::string& uri, Headers extra) {
  Headers h = {{"X-Nimbra-Multi-Stage", "initiate"}, {"X-Nimbra-Multi-Type", "video/mp4"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return c.request("PUT", uri, h);
}

// id goes out as given, without a range check, so that a test can send -1 or an id beyond the last
// part.
Reply part(Client& c, const std::string& uri, const std::string& uuid, int id, const std::string& bytes) {
  return c.request("PUT", uri,
                   {{"X-Nimbra-Multi-Stage", "upload"},
                    {"X-Nimbra-Multi-Uuid", uuid},
                    {"X-Nimbra-Part-Id", std::to_string(id)}},
                   bytes);
}

// With an empty md5sum the header is left out, and the upload is completed without a digest to
// compare.
Reply complete(Client& c, const std::string& uri, const std::string& uuid, const std::string& md5sum = "") {
  Headers h = {{"X-Nimbra-Multi-Stage", "complete"}, {"X-Nimbra-Multi-Uuid", uuid}};
  if (!md5sum.empty()) h.emplace_back("X-Nimbra-Multi-Md5", md5sum);
  return c.request("PUT", uri, h);
}
}  // namespace

TEST(EmulatorMultipart, ThreePartUpload) {
  Emulator emu;
  Client c(emu);
  // Two full parts and a tail of 12345 bytes, a size that is easy to recognise in the part list.
  std::string data = pattern(2 * kMiB + 12345, 7);
  // Requests carry the escaped name; the list of uploads further down must show it decoded, with a
  // real space.
  const std::string uri = "/testbucket/videos/big%20one.mp4";
  auto r = initiate(c, uri, {{"X-Nimbra-Multi-Length", std::to_string(data.size())},
                             {"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)}});
  ASSERT_EQ(r.status / 100, 2) << r.body;
  std::string uuid = r.header("x-nimbra-multi-uuid");
  ASSERT_FALSE(uuid.empty());

  ASSERT_EQ(part(c, uri, uuid, 0, data.substr(0, kMiB)).status / 100, 2);
  // Until completion there is no object, and the resume information says part 1 is next.
  EXPECT_EQ(c.request("HEAD", uri).status, 404);
  // Asked by uri alone: a client that has lost the uuid gets it back here and can go on with the
  // upload.
  r = c.request("GET", uri, {{"X-Nimbra-Multi-Info", "true"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("x-nimbra-multi-uuid"), uuid);
  EXPECT_EQ(r.header("x-nimbra-next-part-id"), "1");
  // After part 0 there are 1 MiB + 12345 bytes left, so the next part is still a full one.
  EXPECT_EQ(r.header("x-nimbra-next-part-size"), std::to_string(kMiB));

  ASSERT_EQ(part(c, uri, uuid, 1, data.substr(kMiB, kMiB)).status / 100, 2);
  ASSERT_EQ(part(c, uri, uuid, 2, data.substr(2 * kMiB)).status / 100, 2);

  r = c.request("GET", uri, {{"X-Nimbra-Multi-Uuid", uuid}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto parts = nlohmann::json::parse(r.body)["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2]["id"], 2);
  EXPECT_EQ(parts[2]["size"], 12345);
  // A part's etag is the MD5 of that part alone, not of the object up to that point.
  EXPECT_EQ(parts[1]["etag"], md5(data.substr(kMiB, kMiB)));
  // A part id narrows the same request: for id 2, one entry is left of the three.
  r = c.request("GET", uri, {{"X-Nimbra-Multi-Uuid", uuid}, {"X-Nimbra-Part-Id", "2"}});
  EXPECT_EQ(nlohmann::json::parse(r.body)["parts"].size(), 1u);

  // The prefix travels in Base64 and is compared with the key, which begins with a slash.
  r = c.request("GET", "/testbucket/", {{"X-Nimbra-List-Type", "multi"}, {"X-Nimbra-List-Prefix", b64("/videos/")}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto files = nlohmann::json::parse(r.body)["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["uuid"], uuid);
  EXPECT_EQ(files[0]["key"], "/videos/big one.mp4");
  EXPECT_EQ(files[0]["completed"], false);
  r = c.request("GET", "/testbucket/", {{"X-Nimbra-List-Type", "multi"}, {"X-Nimbra-List-Prefix", b64("other")}});
  EXPECT_TRUE(nlohmann::json::parse(r.body)["files"].empty());

  // The digest covers the whole object's bytes; it is not built from the etags of the parts.
  r = complete(c, uri, uuid, md5(data));
  ASSERT_EQ(r.status / 100, 2) << r.body;
  r = c.request("GET", uri);
  ASSERT_EQ(r.status, 200);
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both binary strings, over
  // 2 MiB each.
  EXPECT_TRUE(r.body == data);
  EXPECT_EQ(r.header("content-md5"), md5(data));
  EXPECT_EQ(r.header("content-type"), "video/mp4");
  r = c.request("GET", "/testbucket/", {{"X-Nimbra-List-Type", "multi"}});
  // A completed upload stays in this list with its flag changed, although asking for resume
  // information by uri gives 404 from now on.
  EXPECT_EQ(nlohmann::json::parse(r.body)["files"][0]["completed"], true);
  // A completed upload takes no more parts.
  EXPECT_EQ(part(c, uri, uuid, 0, data.substr(0, kMiB)).status, 409);
  EXPECT_EQ(c.request("GET", uri, {{"X-Nimbra-Multi-Info", "true"}}).status, 404);
}

TEST(EmulatorMultipart, Failures) {
  Emulator emu;
  Client c(emu);
  const std::string uri = "/testbucket/m.bin";
  // Part sizes: below 1 MiB, not a multiple, missing; too many parts.
  for (const char* ps : {"524288", "1572864", "0", "x"})
    EXPECT_EQ(initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", ps}}).status, 400) << ps;
  EXPECT_EQ(initiate(c, uri, {}).status, 400);
  // One part over the limit of 10000; the next request, with exactly 10000, is accepted. The
  // lengths are only announced, so no such amount of data is sent.
  EXPECT_EQ(initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                              {"X-Nimbra-Multi-Length", std::to_string(10001 * kMiB)}})
                .status,
            400);
  EXPECT_EQ(initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                              {"X-Nimbra-Multi-Length", std::to_string(10000 * kMiB)}})
                .status / 100,
            2);
  // A length near the top of the number range is still far too many parts.
  EXPECT_EQ(initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                              {"X-Nimbra-Multi-Length", "9223372036854775807"}})
                .status,
            400);

  std::string data = pattern(2 * kMiB + 10, 3);
  auto r = initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                             {"X-Nimbra-Multi-Length", std::to_string(data.size())}});
  // The accepted request with 10000 parts has left another upload open on this uri; the uuid tells
  // the two apart.
  std::string uuid = r.header("x-nimbra-multi-uuid");
  ASSERT_FALSE(uuid.empty());
  EXPECT_EQ(part(c, uri, uuid, 0, data.substr(0, kMiB - 1)).status, 400);  // short, not the last
  EXPECT_EQ(part(c, uri, uuid, 1, data.substr(kMiB, kMiB)).status, 400);   // out of order
  EXPECT_EQ(part(c, uri, uuid, 3, data.substr(0, 10)).status, 400);        // beyond the length
  EXPECT_EQ(part(c, uri, uuid, -1, data.substr(0, kMiB)).status, 400);
  // A valid uuid under another uri is answered just like an unknown one.
  EXPECT_EQ(part(c, "/testbucket/elsewhere.bin", uuid, 0, data.substr(0, kMiB)).status, 404);
  EXPECT_EQ(part(c, uri, "no-such-upload", 0, data.substr(0, kMiB)).status, 404);
  // The refusals above have not used anything up: the upload still takes part 0 as its first.
  ASSERT_EQ(part(c, uri, uuid, 0, data.substr(0, kMiB)).status / 100, 2);
  // A part sent again replaces the earlier copy.
  ASSERT_EQ(part(c, uri, uuid, 0, data.substr(0, kMiB)).status / 100, 2);
  ASSERT_EQ(part(c, uri, uuid, 1, data.substr(kMiB, kMiB)).status / 100, 2);
  EXPECT_EQ(part(c, uri, uuid, 2, data.substr(2 * kMiB, 9)).status, 400);  // last part one byte short
  // The short part 2 was refused and not stored, so it counts as missing. The failed completion
  // leaves the upload open, and the full part is taken next.
  r = complete(c, uri, uuid);
  EXPECT_EQ(r.status, 400) << "part 2 missing";
  ASSERT_EQ(part(c, uri, uuid, 2, data.substr(2 * kMiB)).status / 100, 2);
  EXPECT_EQ(complete(c, uri, uuid, md5("something else")).status, 400);
  EXPECT_EQ(c.request("HEAD", uri).status, 404);
  // The upload survives a digest mismatch; the right digest completes it.
  EXPECT_EQ(complete(c, uri, uuid, md5(data)).status / 100, 2);
  // Repeating a successful completion is a conflict, not a second success.
  EXPECT_EQ(complete(c, uri, uuid).status, 409);
  EXPECT_EQ(c.request("PUT", uri, {{"X-Nimbra-Multi-Stage", "finish"}, {"X-Nimbra-Multi-Uuid", uuid}}).status, 400);

  // Without an announced length: every part but the last must be full.
  r = initiate(c, "/testbucket/n.bin", {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)}});
  std::string u2 = r.header("x-nimbra-multi-uuid");
  // With no length announced, part 0 might be the last one, so 100 bytes are accepted. Once part 1
  // exists, part 0 is a short part in the middle, and complete refuses the upload.
  ASSERT_EQ(part(c, "/testbucket/n.bin", u2, 0, data.substr(0, 100)).status / 100, 2);
  ASSERT_EQ(part(c, "/testbucket/n.bin", u2, 1, data.substr(0, 100)).status / 100, 2);
  EXPECT_EQ(complete(c, "/testbucket/n.bin", u2).status, 400);
  // u2 was issued for n.bin, hence 404 under this name.
  EXPECT_EQ(complete(c, "/testbucket/never.bin", u2).status, 404);
}

TEST(EmulatorMultipart, PartSizesWhosePositionsOverflowAreRefused) {
  Emulator emu;
  Client c(emu);
  const std::string uri = "/testbucket/huge.bin";
  const std::string top = "4611686018427387904";  // 2^62, a multiple of 1 MiB
  // With a length near 2^63 the part count itself used to overflow.
  EXPECT_EQ(initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", top}, {"X-Nimbra-Multi-Length", "9223372036854775807"}})
                .status,
            400);
  // No length is given, so the part size alone must be refused: at 2^62 bytes a part, part 2 would
  // already start at 2^63, one past the largest signed 64-bit value.
  EXPECT_EQ(initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", top}}).status, 400);
  // The largest part size whose 10,000 parts still fit is taken.
  const int64_t largest = (INT64_MAX / 10000) / kMiB * kMiB;
  // Dividing by kMiB and multiplying again rounds largest down to whole MiB. A length one byte
  // short of three such parts makes part 2 the last, with largest - 1 bytes expected.
  auto r = initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(largest)},
                             {"X-Nimbra-Multi-Length", std::to_string(largest * 3 - 1)}});
  EXPECT_EQ(r.status / 100, 2) << r.body;
  EXPECT_EQ(part(c, uri, r.header("x-nimbra-multi-uuid"), 2, "x").status, 400);  // short, and no overflow
  EXPECT_EQ(initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)}}).status / 100, 2);
}

TEST(EmulatorMultipart, DisorderInfoListsParts) {
  Emulator emu;
  Client c(emu);
  const std::string uri = "/testbucket/d.bin";
  std::string data = pattern(3 * kMiB, 9);
  // The disorder header lifts the rule that answered an early part with 400 in the failure test,
  // so part 2 may come first.
  auto r = initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)}, {"X-Nimbra-Multi-Disorder", "true"}});
  std::string uuid = r.header("x-nimbra-multi-uuid");
  ASSERT_EQ(part(c, uri, uuid, 2, data.substr(2 * kMiB)).status / 100, 2);
  ASSERT_EQ(part(c, uri, uuid, 0, data.substr(0, kMiB)).status / 100, 2);
  r = c.request("GET", uri, {{"X-Nimbra-Multi-Info", "true"}});
  ASSERT_EQ(r.status, 200);
  // The next id is the lowest gap: with 0 and 2 present it is 1, not 3.
  EXPECT_EQ(r.header("x-nimbra-next-part-id"), "1");
  auto parts = nlohmann::json::parse(r.body)["parts"];
  ASSERT_EQ(parts.size(), 2u);
  // Parts are listed by id and not by arrival: part 2 was sent first but stands second.
  EXPECT_EQ(parts[1]["id"], 2);
  EXPECT_EQ(parts[1]["etag"], md5(data.substr(2 * kMiB)));
  ASSERT_EQ(part(c, uri, uuid, 1, data.substr(kMiB, kMiB)).status / 100, 2);
  ASSERT_EQ(complete(c, uri, uuid, md5(data)).status / 100, 2);
  EXPECT_TRUE(c.request("GET", uri).body == data);
}

TEST(EmulatorMultipart, APartSentAgainWithOtherBytesReplacesItsPlace) {
  Emulator emu;
  Client c(emu);
  const std::string uri = "/testbucket/again.bin";
  std::string data = pattern(3 * kMiB + 5, 11);
  auto r = initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                             {"X-Nimbra-Multi-Length", std::to_string(data.size())},
                             {"X-Nimbra-Multi-Disorder", "true"}});
  std::string uuid = r.header("x-nimbra-multi-uuid");
  // Part 3 is the tail: only 5 bytes lie beyond 3 MiB, so substr returns those although a full MiB
  // is asked for.
  for (int id : {3, 1, 0, 2}) ASSERT_EQ(part(c, uri, uuid, id, data.substr(id * kMiB, kMiB)).status / 100, 2);
  // Part 1 again, other bytes, once the object's digest may have passed it.
  std::string other = pattern(kMiB, 12);
  ASSERT_EQ(part(c, uri, uuid, 1, other).status / 100, 2);
  // From here on data is what the object should hold, with the second MiB replaced.
  data.replace(kMiB, kMiB, other);
  r = c.request("GET", uri, {{"X-Nimbra-Multi-Uuid", uuid}});
  EXPECT_EQ(nlohmann::json::parse(r.body)["parts"][1]["etag"], md5(other));
  // The first content is generated afresh from seed 11, since data has changed. Its digest must
  // fail; a match would mean the old part 1 still counted.
  EXPECT_EQ(complete(c, uri, uuid, md5(pattern(3 * kMiB + 5, 11))).status, 400);
  ASSERT_EQ(complete(c, uri, uuid, md5(data)).status / 100, 2);
  r = c.request("GET", uri);
  EXPECT_TRUE(r.body == data);
  EXPECT_EQ(r.header("content-md5"), md5(data));

  // Completed without a digest to compare: the object's digest is right
  // whenever it is asked for.
  r = initiate(c, "/testbucket/lazy.bin", {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                                           {"X-Nimbra-Multi-Disorder", "true"}});
  uuid = r.header("x-nimbra-multi-uuid");
  // Both parts are full and come from the changed data, so the object is its first 2 MiB,
  // including the replaced part.
  for (int id : {1, 0}) ASSERT_EQ(part(c, "/testbucket/lazy.bin", uuid, id, data.substr(id * kMiB, kMiB)).status / 100, 2);
  ASSERT_EQ(complete(c, "/testbucket/lazy.bin", uuid).status / 100, 2);
  r = c.request("HEAD", "/testbucket/lazy.bin");
  EXPECT_EQ(r.header("content-md5"), md5(data.substr(0, 2 * kMiB)));
  EXPECT_EQ(r.header("content-length"), std::to_string(2 * kMiB));
}

// The digest of a completed upload is recorded at completion, even when the
// one built behind the parts has not caught up (the parts came in reverse
// order, the last one leaving it all to do): a later HEAD answers it
// without reading the object, so bytes changed by hand behind the store's
// back (size and time kept) do not show.
TEST(EmulatorMultipart, CompletionRecordsTheDigest) {
  Emulator emu;
  Client c(emu);
  constexpr int kParts = 32;
  const std::string data = pattern(kParts * kMiB, 11);
  const std::string uri = "/testbucket/late.bin";
  auto r = initiate(c, uri, {{"X-Nimbra-Multi-Length", std::to_string(data.size())},
                             {"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                             {"X-Nimbra-Multi-Disorder", "true"}});
  ASSERT_EQ(r.status / 100, 2) << r.body;
  const std::string uuid = r.header("x-nimbra-multi-uuid");
  for (int id = kParts - 1; id >= 0; --id) {
    ASSERT_EQ(part(c, uri, uuid, id, data.substr(size_t(id) * kMiB, kMiB)).status / 100, 2) << id;
  }
  r = complete(c, uri, uuid);
  ASSERT_EQ(r.status / 100, 2) << r.body;
  r = c.request("HEAD", uri);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-md5"), md5(data));

  // Bytes changed behind the emulator's back, size and time kept: the
  // recorded digest still answers, so nothing read the object for it.
  const std::string stored = emu.root() + "/testbucket/late.bin";
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  const int fd = ::open(stored.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "!", 1, 0), 1);
  ::close(fd);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, stored.c_str(), times, 0), 0);
  r = c.request("HEAD", uri);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-md5"), md5(data));
}

// Without a digest to compare, the completion does not wait for the
// object's digest; what follows it still sees the right one, and a change
// of the object right after is not overwritten by the late digest.
TEST(EmulatorMultipart, DigestFinishedBehindTheCompletion) {
  Emulator emu;
  Client c(emu);
  constexpr int kParts = 24;
  const std::string data = pattern(kParts * kMiB, 5);
  const std::string other = pattern(kParts * kMiB, 6);  // same size, other bytes
  enum Then { Head, Get, Overwrite, Remove, Move, Copy, Checked };
  struct Case {
    const char* name;
    bool resend;  // part 0 sent again after the others: the running digest is stale
    Then then;
  };
  const Case cases[] = {
      {"head", false, Head},           {"head, stale", true, Head},
      {"get", false, Get},             {"overwrite", false, Overwrite},
      {"overwrite, stale", true, Overwrite}, {"remove", false, Remove},
      {"move", true, Move},            {"copy", false, Copy},
      {"client digest", true, Checked},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string uri = "/testbucket/behind" + std::to_string(n++) + ".bin";
    auto r = initiate(c, uri, {{"X-Nimbra-Multi-Length", std::to_string(data.size())},
                               {"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                               {"X-Nimbra-Multi-Disorder", "true"}});
    ASSERT_EQ(r.status / 100, 2) << r.body;
    const std::string uuid = r.header("x-nimbra-multi-uuid");
    // Last part first: the running digest cannot start before part 0.
    for (int id = kParts - 1; id >= 0; --id) {
      ASSERT_EQ(part(c, uri, uuid, id, data.substr(size_t(id) * kMiB, kMiB)).status / 100, 2) << id;
    }
    if (k.resend) {
      ASSERT_EQ(part(c, uri, uuid, 0, data.substr(0, kMiB)).status / 100, 2);
    }
    r = complete(c, uri, uuid, k.then == Checked ? md5(data) : "");
    ASSERT_EQ(r.status / 100, 2) << r.body;
    // A digest the answer carries is the object's; one compared is always given.
    if (k.then == Checked || !r.header("content-md5").empty()) {
      EXPECT_EQ(r.header("content-md5"), md5(data));
    }
    std::string want = md5(data), head = uri;
    switch (k.then) {
      case Head:
      case Checked:
        break;
      case Get:
        r = c.request("GET", uri);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-md5"), md5(data));
        EXPECT_TRUE(r.body == data);
        break;
      case Overwrite:
        r = c.request("PUT", uri, {{"Content-Type", "text/x-later"}}, other);
        ASSERT_EQ(r.status, 200) << r.body;
        want = md5(other);
        break;
      case Remove:
        ASSERT_EQ(c.request("DELETE", uri).status, 200);
        break;
      case Move:
      case Copy:
        head = uri + ".2";
        r = c.request("PUT", head, {{k.then == Move ? "X-Nimbra-Move-Source" : "X-Nimbra-Copy-Source", uri}});
        ASSERT_EQ(r.status, 200) << r.body;
        break;
    }
    r = c.request("HEAD", head);
    if (k.then == Remove) {
      EXPECT_EQ(r.status, 404);
      // Written again under the same name: the late digest of the removed
      // object leaves the new one alone.
      ASSERT_EQ(c.request("PUT", uri, {{"Content-Type", "text/x-later"}}, other).status, 200);
      r = c.request("HEAD", uri);
      want = md5(other);
    }
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-md5"), want);
    EXPECT_EQ(r.header("content-type"), want == md5(other) ? "text/x-later" : "video/mp4");
  }
}

// A completion refused for its digest leaves the upload as it was: the
// digest built behind the parts (each sent once, so it is current) is not
// used up by the refusal, and the next completion, with the right digest or
// none, gives the object its true one.
TEST(EmulatorMultipart, ARefusedCompletionKeepsTheRunningDigest) {
  Emulator emu;
  Client c(emu);
  const std::string data = pattern(3 * kMiB + 7, 21);
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "right digest" : "no digest");
    const std::string uri = std::string("/testbucket/refused-") + (checked ? "a" : "b") + ".bin";
    auto r = initiate(c, uri, {{"X-Nimbra-Multi-Part-Size", std::to_string(kMiB)},
                               {"X-Nimbra-Multi-Length", std::to_string(data.size())}});
    const std::string uuid = r.header("x-nimbra-multi-uuid");
    ASSERT_FALSE(uuid.empty());
    for (int id = 0; id < 4; ++id) ASSERT_EQ(part(c, uri, uuid, id, data.substr(id * kMiB, kMiB)).status / 100, 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(complete(c, uri, uuid, md5("something else")).status, 400) << i;
    r = complete(c, uri, uuid, checked ? md5(data) : "");
    ASSERT_EQ(r.status / 100, 2) << r.body;
    if (checked || !r.header("content-md5").empty()) {
      EXPECT_EQ(r.header("content-md5"), md5(data));
    }
    EXPECT_EQ(complete(c, uri, uuid).status, 409);
    r = c.request("GET", uri);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-md5"), md5(data));
    EXPECT_TRUE(r.body == data);
  }
}

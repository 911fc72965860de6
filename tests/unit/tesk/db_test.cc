#include "tesk/state/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "support/test_support.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace {

using tesk::dbKey;
using tesk::dbValue;
using tesk::fileMeta;

// A current session on bucket "pics" and a database in a fresh profile.
class SyncDB : public ::testing::Test {
 protected:
  // USERPROFILE has to be set before initDB, because the database path is built from it. The reset
  // and the close drop whatever an earlier test in the same process left behind, so that initDB
  // opens the new profile's database.
  void SetUp() override {
    setenv("USERPROFILE", profile_.path().c_str(), 1);
    tesk::resetConfigState();
    tesk::closeDBForTests();
    useBucket("pics");
    ASSERT_FALSE(tesk::initDB());
  }
  void TearDown() override {
    tesk::closeDBForTests();
    tesk::session.reset();
    tesk::resetConfigState();
    unsetenv("USERPROFILE");
  }
  // The session is not started with Init, since building keys takes nothing from it but the
  // bucket.
  void useBucket(const std::string& bucket) {
    tesk::session = std::make_shared<tesk::Session>();
    tesk::session->Bucket = bucket;
  }

  // GoogleTest builds a new fixture for each test, so each gets its own directory. Members are
  // destroyed after TearDown, so the database is closed before this directory goes.
  testsupport::TempDir profile_;
};

// Records are looked up by the encoded key, so the order of members and the escaping are part of
// the storage format: changing either would make existing records unreachable.
TEST(DBBytes, KeysAndValuesInTheirExactForm) {
  EXPECT_EQ(tesk::encodeDBKey({"D:\\d\\a.txt", "pics/x/a.txt"}),
            R"({"src_path":"D:\\d\\a.txt","dst_path":"pics/x/a.txt"})");
  // The record's own isdir is the string "true" or "false", while an item's isdir is a JSON
  // boolean. Readers of stored data depend on both forms.
  dbValue dir{0, "", "true", std::vector<fileMeta>{{"b", false}, {"c", true}}};
  EXPECT_EQ(tesk::encodeDBValue(dir),
            R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"b","isdir":false},{"name":"c","isdir":true}]})");
  // An unset item list is written as null, not as []. The time is in nanoseconds and well above
  // 2^53, so passing it through a double would lose its last digits.
  dbValue file{1700000000123456789, "", "false", std::nullopt};
  EXPECT_EQ(tesk::encodeDBValue(file), R"({"modify_time":1700000000123456789,"md5":"","isdir":"false","items":null})");
  dbValue odd{-1, "0cc175b9c0f1b6a831c399e269772661", "true", std::vector<fileMeta>{{"a&b<c\x01" "d\xff", true}}};
  EXPECT_EQ(tesk::encodeDBValue(odd),
            R"({"modify_time":-1,"md5":"0cc175b9c0f1b6a831c399e269772661","isdir":"true","items":[{"name":"a\u0026b\u003cc\u0001d\ufffd","isdir":true}]})");
  EXPECT_EQ(tesk::encodeDBValue(dir, "  "),
            "{\n  \"modify_time\": 0,\n  \"md5\": \"\",\n  \"isdir\": \"true\",\n  \"items\": [\n    {\n"
            "      \"name\": \"b\",\n      \"isdir\": false\n    },\n    {\n      \"name\": \"c\",\n"
            "      \"isdir\": true\n    }\n  ]\n}");
  EXPECT_EQ(tesk::encodeDBValue(file, "  "),
            "{\n  \"modify_time\": 1700000000123456789,\n  \"md5\": \"\",\n  \"isdir\": \"false\",\n  \"items\": null\n}");
}

// The remote path is cleaned before it is joined, so different spellings share one record:
// /a//b/../c/ gives pics/a/c, and the root gives the bare bucket name with no slash.
TEST_F(SyncDB, KeysJoinTheBucketWithTheRemotePath) {
  struct Case {
    std::string bucket, local, remote, want;
  } cases[] = {
      {"pics", "D:\\d\\a.txt", "/x/a.txt", R"({"src_path":"D:\\d\\a.txt","dst_path":"pics/x/a.txt"})"},
      {"pics", "/l", "/", R"({"src_path":"/l","dst_path":"pics"})"},
      {"pics", "/l", "/a//b/../c/", R"({"src_path":"/l","dst_path":"pics/a/c"})"},
      {"pics", "rel/../x", "y", R"({"src_path":"rel/../x","dst_path":"pics/y"})"},  // local path as given
      {"b&q", "/a&b", "/c<d", R"({"src_path":"/a\u0026b","dst_path":"b\u0026q/c\u003cd"})"},
  };
  for (const auto& c : cases) {
    useBucket(c.bucket);
    auto key = tesk::makeDBKey(c.local, c.remote);
    ASSERT_FALSE(key.err);
    EXPECT_EQ(key.value, c.want);
  }
}

// MD5 is accepted for md5, and unknown members such as extra and more are skipped. A null in the
// list still counts as an item, with an empty name, which is why the size is three.
TEST(DBBytes, DecodingAcceptsAnyJSONThatFits) {
  dbValue v;
  ASSERT_FALSE(tesk::decodeDBValue(
      R"( { "extra": [1, {"x": 2}], "MD5": "abc", "modify_time": 42, "isdir": "true",
            "items": [{"name": "n", "isdir": true, "more": 1}, {"name": "m"}, null] } )",
      &v));
  EXPECT_EQ(v.ModifyTime, 42);
  EXPECT_EQ(v.Md5, "abc");
  EXPECT_EQ(v.IsDir, "true");
  ASSERT_TRUE(v.Items);
  ASSERT_EQ(v.Items->size(), 3u);
  EXPECT_EQ((*v.Items)[0].Name, "n");
  EXPECT_TRUE((*v.Items)[0].IsDir);
  EXPECT_EQ((*v.Items)[1].Name, "m");
  EXPECT_FALSE((*v.Items)[1].IsDir);
  EXPECT_EQ((*v.Items)[2].Name, "");

  // Absent members leave their fields at the defaults, so encoding the value again writes all four
  // members, with a time of 0 and empty strings.
  dbValue empty;
  ASSERT_FALSE(tesk::decodeDBValue(R"({"items":[]})", &empty));
  ASSERT_TRUE(empty.Items);  // an empty list is not null
  EXPECT_TRUE(empty.Items->empty());
  EXPECT_EQ(empty.ModifyTime, 0);
  EXPECT_EQ(tesk::encodeDBValue(empty), R"({"modify_time":0,"md5":"","isdir":"","items":[]})");

  // A null is not a type error for these members: decoding succeeds, and a null list leaves Items
  // unset.
  dbValue nulls;
  ASSERT_FALSE(tesk::decodeDBValue(R"({"modify_time":null,"md5":null,"isdir":"false","items":null})", &nulls));
  EXPECT_FALSE(nulls.Items);
  EXPECT_EQ(nulls.IsDir, "false");

  dbKey k;
  ASSERT_FALSE(tesk::decodeDBKey(R"({"dst_path":"pics/\u0026","src_path":"C:\\x"})", &k));
  EXPECT_EQ(k.SrcPath, "C:\\x");
  EXPECT_EQ(k.DstPath, "pics/&");
}

// Records in the form this program writes are read without the general
// decoder; a leading blank sends the same bytes through the general one,
// and both must read the same.
TEST(DBBytes, TheWrittenFormDecodesAsAnyOther) {
  struct Case {
    std::string bytes;
    dbValue want;
  } cases[] = {
      {R"({"modify_time":1700000000123456789,"md5":"","isdir":"false","items":null})",
       {1700000000123456789, "", "false", std::nullopt}},
      {R"({"modify_time":-5,"md5":"0cc175b9c0f1b6a831c399e269772661","isdir":"false","items":null})",
       {-5, "0cc175b9c0f1b6a831c399e269772661", "false", std::nullopt}},
      {R"({"modify_time":0,"md5":"","isdir":"true","items":[]})", {0, "", "true", std::vector<fileMeta>{}}},
      {R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"a\u0026b\u003c\u003e","isdir":false},{"name":"q\"\\/\/\b\f\n\r\t","isdir":true}]})",
       {0, "", "true", std::vector<fileMeta>{{"a&b<>", false}, {"q\"\\//\b\f\n\r\t", true}}}},
      {R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"\u00e9\u20ac\u0001 é€","isdir":false}]})",
       {0, "", "true", std::vector<fileMeta>{{"\xC3\xA9\xE2\x82\xAC\x01 \xC3\xA9\xE2\x82\xAC", false}}}},
      // A surrogate pair and a number of another form take the general way
      // even without the blank.
      {R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"\ud83d\ude00","isdir":false}]})",
       {0, "", "true", std::vector<fileMeta>{{"\xF0\x9F\x98\x80", false}}}},
      {R"({"modify_time":-0,"md5":"","isdir":"false","items":null})", {0, "", "false", std::nullopt}},
  };
  for (const auto& c : cases) {
    for (const std::string& bytes : {c.bytes, " " + c.bytes}) {
      dbValue v{99, "old", "old", std::vector<fileMeta>{{"old", true}}};
      ASSERT_FALSE(tesk::decodeDBValue(bytes, &v)) << bytes;
      EXPECT_EQ(v.ModifyTime, c.want.ModifyTime) << bytes;
      EXPECT_EQ(v.Md5, c.want.Md5) << bytes;
      EXPECT_EQ(v.IsDir, c.want.IsDir) << bytes;
      ASSERT_EQ(v.Items.has_value(), c.want.Items.has_value()) << bytes;
      if (!v.Items) continue;
      ASSERT_EQ(v.Items->size(), c.want.Items->size()) << bytes;
      for (size_t i = 0; i < v.Items->size(); ++i) {
        EXPECT_EQ((*v.Items)[i].Name, (*c.want.Items)[i].Name) << bytes;
        EXPECT_EQ((*v.Items)[i].IsDir, (*c.want.Items)[i].IsDir) << bytes;
      }
    }
  }
  // What the general decoder refuses stays refused: a raw control byte, a
  // leading zero, a lone surrogate.
  for (std::string bad : {std::string(R"({"modify_time":0,"md5":"a)") + "\x01" + R"(","isdir":"false","items":null})",
                          std::string(R"({"modify_time":01,"md5":"","isdir":"false","items":null})"),
                          std::string(R"({"modify_time":0,"md5":"\ud800","isdir":"false","items":null})")}) {
    dbValue v;
    EXPECT_TRUE(tesk::decodeDBValue(bad, &v)) << bad;
  }
}

// A member of the wrong type is reported, but decoding carries on and fills the others, here the
// md5 that comes after it. The number 9223372036854775808 is 2^63, one more than a signed 64-bit
// integer holds.
TEST(DBBytes, DecodingErrorsKeepWhatFits) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"not json", "not valid JSON"},
      {R"({"md5":"x")", "not valid JSON"},
      {R"(["md5"])", "not a JSON object"},
      {R"({"modify_time":"1","md5":"kept"})", R"(member "modify_time" is not a 64-bit integer)"},
      {R"({"modify_time":1.5,"md5":"kept"})", R"(member "modify_time" is not a 64-bit integer)"},
      {R"({"modify_time":9223372036854775808,"md5":"kept"})", R"(member "modify_time" is not a 64-bit integer)"},
      {R"({"isdir":true,"md5":"kept"})", R"(member "isdir" is not a string)"},
      {R"({"items":{},"md5":"kept"})", R"(member "items" is not a list)"},
      {R"({"items":[{"isdir":"yes"}],"md5":"kept"})", R"(member "isdir" is not a boolean)"},
  };
  for (const auto& c : cases) {
    dbValue v;
    auto err = tesk::decodeDBValue(c.bytes, &v);
    EXPECT_EQ(err.text(), c.error) << c.bytes;
    // The first three inputs are broken JSON or not an object and carry no such member, so only
    // the type errors check that md5 survived.
    if (c.bytes.find("kept") != std::string::npos) {
      EXPECT_EQ(v.Md5, "kept") << c.bytes;
    }
  }
  dbKey k;
  EXPECT_EQ(tesk::decodeDBKey(R"({"src_path":1,"dst_path":"pics/a"})", &k).text(),
            R"(member "src_path" is not a string)");
  EXPECT_EQ(k.DstPath, "pics/a");
}

TEST_F(SyncDB, RecordsAreStoredReplacedAndDeleted) {
  // A missing record is not an error: err stays unset and value is empty, so a caller has to look
  // at both.
  auto missing = tesk::getDBValue("/never", "/synced");
  ASSERT_FALSE(missing.err);
  EXPECT_FALSE(missing.value);

  dbValue v{5, "", "false", std::nullopt};
  ASSERT_FALSE(tesk::setDBValue("/l/a&b", "/r/a&b", v));
  // The second write uses another spelling of the remote path, /r//a&b/, which cleans to /r/a&b.
  // It replaces the first record, so the read below finds 6 and not 5.
  v.ModifyTime = 6;
  ASSERT_FALSE(tesk::setDBValue("/l/a&b", "/r//a&b/", v));  // the same key
  auto got = tesk::getDBValue("/l/a&b", "/r/a&b");
  ASSERT_FALSE(got.err);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->ModifyTime, 6);

  useBucket("other");  // another bucket, another key
  EXPECT_FALSE(tesk::getDBValue("/l/a&b", "/r/a&b").value);
  useBucket("pics");
  ASSERT_FALSE(tesk::delDBValue("/l/a&b", "/r/a&b"));
  EXPECT_FALSE(tesk::getDBValue("/l/a&b", "/r/a&b").value);
  EXPECT_FALSE(tesk::delDBValue("/l/a&b", "/r/a&b"));  // deleting nothing is fine
}

// A record goes when its local path begins with the given local path and its dst_path begins with
// the bucket joined to the remote path. For "/" that second prefix is just "pics", which also
// matches pics2/c.
TEST_F(SyncDB, CleaningUsesBytePrefixesOfBothPaths) {
  struct Rec {
    std::string bucket, local, remote;
    bool removed;
  } recs[] = {
      {"pics", "D:\\data", "/", true},
      {"pics", "D:\\data\\a.txt", "/a.txt", true},
      {"pics", "D:\\database\\b", "/x/b", true},  // not path-aware
      {"pics2", "D:\\data\\c", "/c", true},       // its bucket begins with "pics"
      {"other", "D:\\data\\d", "/d", false},
      {"pics", "E:\\data\\e", "/e", false},
      {"pics", "d:\\data\\f", "/f", false},  // bytes, not case-folded
  };
  for (const auto& r : recs) {
    useBucket(r.bucket);
    ASSERT_FALSE(tesk::setDBValue(r.local, r.remote, {1, "", "false", std::nullopt}));
  }
  useBucket("pics");
  tesk::delDBValues("D:\\data", "/");
  // The bucket is switched again for each lookup, because a record is found only under the bucket
  // it was stored with.
  for (const auto& r : recs) {
    useBucket(r.bucket);
    EXPECT_EQ(!tesk::getDBValue(r.local, r.remote).value, r.removed) << r.bucket << " " << r.local;
  }

  // A remote prefix narrows by bytes as well: /x removes /x and /xy, not /y.
  useBucket("pics");
  for (const char* remote : {"/x", "/xy/z", "/y"}) ASSERT_FALSE(tesk::setDBValue("/l", remote, {}));
  // The trailing slash is cleaned away first, so the prefix is pics/x. That matches both pics/x
  // and pics/xy/z.
  tesk::delDBValues("/l", "/x/");
  EXPECT_FALSE(tesk::getDBValue("/l", "/x").value);
  EXPECT_FALSE(tesk::getDBValue("/l", "/xy/z").value);
  EXPECT_TRUE(tesk::getDBValue("/l", "/y").value);

  // Below a directory: inside both paths, whole names only, not the
  // directory's own record.
  struct Below {
    std::string local, remote;
    bool removed;
  } below[] = {
      {"/s/d", "/r/d", false},         // the directory's own
      {"/s/d/f", "/r/d/f", true},
      {"/s/d/e/g", "/r/d/e/g", true},
      {"/s/dx/f", "/r/dx/f", false},   // a sibling with a longer name
      {"/s/d/f", "/other/f", false},   // the same local file sent elsewhere
  };
  for (const auto& b : below) ASSERT_FALSE(tesk::setDBValue(b.local, b.remote, {}));
  // Here both paths must continue with a slash after the given directory. /s/dx/f begins with the
  // bytes /s/d but not with /s/d/, so it stays.
  tesk::delDBValuesBelow("/s/d", "/r/d");
  for (const auto& b : below) EXPECT_EQ(!tesk::getDBValue(b.local, b.remote).value, b.removed) << b.local << " " << b.remote;
}

TEST(FileMetas, NamesInByteOrderWithLinksFollowed) {
  testsupport::TempDir dir;
  for (const char* f : {"b", "B", "a.txt", "\xc3\xa9", "_"}) testsupport::writeFile(dir.file(f), "x");
  ASSERT_EQ(::mkdir(dir.file("c").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("c").c_str(), dir.file("link-dir").c_str()), 0);
  // A link whose target is missing is still listed, as a non-directory, instead of being dropped
  // or failing the whole call.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("link-broken").c_str()), 0);
  auto metas = tesk::makeFileMetas(dir.path());
  ASSERT_FALSE(metas.err);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : metas.value) got.push_back({m.Name, m.IsDir});
  // Byte order puts B (0x42) before _ (0x5f) before a (0x61), and the UTF-8 name last because it
  // starts with 0xc3. A locale-aware sort could order these differently.
  std::vector<std::pair<std::string, bool>> want = {
      {"B", false}, {"_", false}, {"a.txt", false}, {"b", false}, {"c", true},
      {"link-broken", false}, {"link-dir", true}, {"\xc3\xa9", false},
  };
  EXPECT_EQ(got, want);

  testsupport::TempDir empty;
  auto none = tesk::makeFileMetas(empty.path());
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  // A missing directory gives an error that isNotExist recognises. A regular file gives an error
  // too, but of another kind, so callers can tell the two apart.
  auto gone = tesk::makeFileMetas(dir.file("missing"));
  EXPECT_TRUE(common::isNotExist(gone.err));
  EXPECT_FALSE(common::isNotExist(tesk::makeFileMetas(dir.file("b")).err));
  EXPECT_TRUE(tesk::makeFileMetas(dir.file("b")).err);
}

TEST(FileDigest, MD5OfTheWholeFile) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("abc"), "abc");
  testsupport::writeFile(dir.file("empty"), "");
  // The 7 extra bytes make the length odd, so no even-sized read buffer divides it and the last
  // read is a short one.
  std::string big(3 * 1024 * 1024 + 7, 'z');  // more than one read
  testsupport::writeFile(dir.file("big"), big);
  EXPECT_EQ(tesk::md5File(dir.file("abc")).value, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(tesk::md5File(dir.file("empty")).value, "d41d8cd98f00b204e9800998ecf8427e");
  auto bigSum = tesk::md5File(dir.file("big"));
  ASSERT_FALSE(bigSum.err);
  EXPECT_EQ(bigSum.value.size(), 32u);
  EXPECT_NE(bigSum.value, tesk::md5File(dir.file("abc")).value);
  // On failure the digest is empty. A record made without a digest also has an empty md5, so only
  // err tells the two apart.
  auto missing = tesk::md5File(dir.file("missing"));
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.value, "");
}

TEST(MakeDBValue, FileAndDirectoryRecords) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("f"), "abc");
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
  // Sets the access and modification times to the same fixed value, down to the nanosecond, so
  // that whole records can be compared byte for byte.
  auto setTime = [](const std::string& path, time_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  setTime(dir.file("f"), 1700000000, 123456789);
  setTime(dir.file("d"), 1600000000, 5);

  auto plain = tesk::makeDBValue(dir.file("f"), false);
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(tesk::encodeDBValue(plain.value), R"({"modify_time":1700000000123456789,"md5":"","isdir":"false","items":null})");
  auto digested = tesk::makeDBValue(dir.file("f"), true);
  EXPECT_EQ(digested.value.Md5, "900150983cd24fb0d6963f7d28e17f72");
  // Asking for a digest has no effect on a directory: md5 stays empty. The items are null as well,
  // so makeDBValue does not fill in the directory's listing.
  auto d = tesk::makeDBValue(dir.file("d"), true);
  EXPECT_EQ(tesk::encodeDBValue(d.value), R"({"modify_time":1600000000000000005,"md5":"","isdir":"true","items":null})");

  // Beyond 2262 nanoseconds no longer fit: the value wraps (as stored by
  // earlier builds) instead of overflowing.
  setTime(dir.file("f"), 13569465600, 7);  // 2400-01-01
  // The product is about 1.36e19, above the signed limit of about 9.22e18 but below 2^64, about
  // 1.84e19. Unsigned arithmetic therefore holds it exactly, and the cast turns it into a negative
  // time.
  EXPECT_EQ(tesk::makeDBValue(dir.file("f"), false).value.ModifyTime,
            int64_t(uint64_t(13569465600) * 1000000000u + 7u));
  EXPECT_TRUE(common::isNotExist(tesk::makeDBValue(dir.file("missing"), false).err));
}

TEST_F(SyncDB, NameBesideTheConfigurationFile) {
  EXPECT_EQ(tesk::getDBName(), profile_.path() + "/.tesk.db");
  struct stat st;
  // LevelDB keeps a database as a directory, and CURRENT is one of its files. It is there because
  // SetUp already ran initDB on the empty profile.
  EXPECT_EQ(::stat((profile_.path() + "/.tesk.db/CURRENT").c_str(), &st), 0);  // created when missing
}

}  // namespace

namespace {

// Records as other writers may have stored them, put in through LevelDB.
TEST_F(SyncDB, AnUnchangedFileIsRecognisedInAnyByteForm) {
  // LevelDB locks a database while it is open, so the fixture's handle has to be closed before the
  // direct Open below. The inner scope then destroys db, which frees the lock for initDB.
  tesk::closeDBForTests();
  {
    leveldb::DB* raw = nullptr;
    // Default options do not create a missing database, so this works only because SetUp has
    // already created it.
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), tesk::getDBName(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    // Writes the value bytes untouched, bypassing setDBValue, but under the usual key so that a
    // normal lookup finds them.
    auto put = [&](const std::string& local, const std::string& value) {
      ASSERT_TRUE(db->Put(leveldb::WriteOptions(), tesk::makeDBKey(local, "/r").value, value).ok());
    };
    put("/plain", R"({"modify_time":77,"md5":"","isdir":"false","items":null})");
    put("/digest", R"({"modify_time":77,"md5":"0123456789abcdef0123456789abcdef","isdir":"false","items":null})");
    // The order, the spacing and the missing members differ from what encodeDBValue writes, so
    // matching its exact bytes is not enough to recognise this record.
    put("/spaced", R"({ "isdir": "false", "modify_time": 77 })");
    put("/short-digest", R"({"modify_time":77,"md5":"abc","isdir":"false","items":null})");
    // 770 begins with the digits 77, so a comparison that stopped after those digits would take it
    // for a match.
    put("/longer", R"({"modify_time":770,"md5":"","isdir":"false","items":null})");
    // The closing brace is missing. The time could still be read from the text, but a record that
    // is not valid JSON must not count as unchanged.
    put("/broken", R"({"modify_time":77,"md5":"","isdir":"false","items":null)");
  }
  ASSERT_FALSE(tesk::initDB());
  struct Case {
    std::string local;
    bool want;
  } cases[] = {
      {"/plain", true}, {"/digest", true}, {"/spaced", true}, {"/short-digest", true},
      {"/longer", false}, {"/broken", false}, {"/missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tesk::recordHasModifyTime(c.local, "/r", 77), c.want) << c.local;
  // The reverse of the longer number above: 7 is only the first digit of the stored 77.
  EXPECT_FALSE(tesk::recordHasModifyTime("/plain", "/r", 7));
  EXPECT_FALSE(tesk::recordHasModifyTime("/plain", "/other", 77));
}

// A directory's records as stored, some in key order apart from the
// order of their names (a blank sorts before the quote that ends a name, an
// escaped byte after it), found by the side-by-side lookups as one lookup at
// a time finds them.
TEST_F(SyncDB, ADirectorysStoredRecordsAreFoundSideBySide) {
  tesk::closeDBForTests();
  std::vector<std::string> names = {"a", "a b", "a&b", "a\"q", "b", "d", "\xC3\xA9", "sub"};
  for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(100 + i));
  {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), tesk::getDBName(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    auto put = [&](const std::string& key, const std::string& value) {
      ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok()) << key;
    };
    // The keys of the first ones in their stored bytes.
    put(R"({"src_path":"/l/d/a","dst_path":"pics/r/a"})", R"({"modify_time":1,"md5":"","isdir":"false","items":null})");
    put(R"({"src_path":"/l/d/a b","dst_path":"pics/r/a b"})", R"({"modify_time":2,"md5":"","isdir":"false","items":null})");
    put(R"({"src_path":"/l/d/a\u0026b","dst_path":"pics/r/a\u0026b"})",
        R"({"modify_time":3,"md5":"0123456789abcdef0123456789abcdef","isdir":"false","items":null})");
    put(R"({"src_path":"/l/d/a\"q","dst_path":"pics/r/a\"q"})", R"({"modify_time":4,"md5":"","isdir":"false","items":null})");
    // Another remote directory's record of b, and none of this one's.
    put(R"({"src_path":"/l/d/b","dst_path":"pics/other/b"})", R"({"modify_time":5,"md5":"","isdir":"false","items":null})");
    put(R"({"src_path":"/l/d/d","dst_path":"pics/r/d"})", R"({ "isdir": "false", "modify_time": 6 })");
    put(R"({"src_path":"/l/d/é","dst_path":"pics/r/é"})", R"({"modify_time":7,"md5":"","isdir":"false","items":null})");
    // A directory, and records below it between its own and the next name's.
    put(R"({"src_path":"/l/d/sub","dst_path":"pics/r/sub"})", R"({"modify_time":0,"md5":"","isdir":"true","items":null})");
    for (int i = 0; i < 20; ++i) {
      put(tesk::makeDBKey("/l/d/sub/x" + std::to_string(i), "/r/sub/x" + std::to_string(i)).value,
          R"({"modify_time":8,"md5":"","isdir":"false","items":null})");
    }
    for (int i = 0; i < 40; i += 2) {
      put(tesk::makeDBKey("/l/d/f" + std::to_string(100 + i), "/r/f" + std::to_string(100 + i)).value,
          R"({"modify_time":)" + std::to_string(100 + i) + R"(,"md5":"","isdir":"false","items":null})");
    }
  }
  ASSERT_FALSE(tesk::initDB());
  auto timeOf = [](const std::string& name) -> int64_t {
    static const std::map<std::string, int64_t> known = {{"a", 1}, {"a b", 2}, {"a&b", 3}, {"a\"q", 4},
                                                         {"b", 5}, {"d", 6}, {"\xC3\xA9", 7}, {"sub", 0}};
    auto it = known.find(name);
    return it != known.end() ? it->second : std::stoll(name.substr(1));
  };
  // In name order, then backwards, with the recorded time and another one.
  std::vector<std::string> order = names;
  std::sort(order.begin(), order.end());
  std::vector<std::string> backwards(order.rbegin(), order.rend());
  for (const auto* pass : {&order, &backwards}) {
    tesk::DirRecords records("/l/d", "/r");
    for (const auto& name : *pass) {
      const int64_t t = timeOf(name);
      const bool want = tesk::recordHasModifyTime("/l/d/" + name, "/r/" + name, t);
      EXPECT_EQ(records.hasModifyTime(name, t), want) << name;
      EXPECT_FALSE(records.hasModifyTime(name, t + 1000)) << name;
      EXPECT_FALSE(records.hasModifyTime(name + "~", t)) << name;
    }
  }
  tesk::DirRecords records("/l/d", "/r");
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"a b", true}, {"a&b", true}, {"a\"q", true}, {"b", false}, {"d", true}, {"\xC3\xA9", true},
           {"f100", true}, {"f101", false}, {"f138", true}, {"sub", true}}) {
    EXPECT_EQ(records.hasModifyTime(name, timeOf(name)), want) << name;
  }
  // A record removed meanwhile is gone once the lookups start anew.
  ASSERT_FALSE(tesk::delDBValue("/l/d/f138", "/r/f138"));
  records.refresh();
  EXPECT_FALSE(records.hasModifyTime("f138", 138));
  EXPECT_TRUE(records.hasModifyTime("f136", 136));
}

// What this program writes it reads back the same, one record at a time and
// side by side.
TEST_F(SyncDB, WrittenRecordsReadBackTheSame) {
  const std::vector<std::string> names = {"plain", "with space", "q\"uote", "back\\slash", "a&b<c>", "tab\t",
                                          "\xC3\xA9t\xC3\xA9", "\xE2\x80\xA8", "z"};
  dbValue dir{0, "", "true", std::vector<fileMeta>{}};
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_FALSE(tesk::setDBValue("/src/" + names[i], "/dst/" + names[i],
                                  {int64_t(1000 + i), i % 2 ? "0cc175b9c0f1b6a831c399e269772661" : "", "false", std::nullopt}));
    dir.Items->push_back({names[i], i % 3 == 0});
  }
  ASSERT_FALSE(tesk::setDBValue("/src", "/dst", dir));
  auto back = tesk::getDBValue("/src", "/dst");
  ASSERT_FALSE(back.err);
  ASSERT_TRUE(back.value);
  EXPECT_EQ(tesk::encodeDBValue(*back.value), tesk::encodeDBValue(dir));
  std::vector<std::string> order = names;
  std::sort(order.begin(), order.end());
  tesk::DirRecords records("/src", "/dst");
  for (const auto& name : order) {
    const size_t i = size_t(std::find(names.begin(), names.end(), name) - names.begin());
    auto one = tesk::getDBValue("/src/" + name, "/dst/" + name);
    ASSERT_TRUE(one.value) << name;
    EXPECT_EQ(one.value->ModifyTime, int64_t(1000 + i)) << name;
    EXPECT_EQ(one.value->Md5, i % 2 ? "0cc175b9c0f1b6a831c399e269772661" : "") << name;
    EXPECT_TRUE(records.hasModifyTime(name, int64_t(1000 + i))) << name;
  }
}

}  // namespace

// The synchronisation database: what the last sync saw at each pair of a
// local and a remote path, kept in LevelDB beside the configuration file.
// Keys and values are compact JSON in a fixed byte form, so databases written
// by earlier builds keep working.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace leveldb {
class Iterator;
}  // namespace leveldb

namespace tesk {

struct dbKey {
  std::string SrcPath;  // "src_path": the local path as given
  std::string DstPath;  // "dst_path": bucket joined with the remote path
};

struct fileMeta {
  std::string Name;    // "name"
  bool IsDir = false;  // "isdir" (a JSON boolean here)
};

struct dbValue {
  int64_t ModifyTime = 0;  // "modify_time": nanoseconds since the epoch; 0 for directories
  std::string Md5;         // "md5": 32 lower-case hex digits, or empty when not computed
  std::string IsDir;       // "isdir": the text "true" or "false"
  // "items": a directory's entries in ascending byte order of their names;
  // null (nullopt) in file records and for an empty directory.
  std::optional<std::vector<fileMeta>> Items;
};

// USERPROFILE's directory (the configuration file's) joined with ".tesk.db".
std::string getDBName();
// Why the database's directory may not be used (someone else's, writable by
// others, a link), or none; initDB checks the same.
common::Error checkDBDir();

// Opens (creating when missing) the process-wide store; later calls reuse it.
// A failure prints "db %v %s" on standard output and is returned. readOnly:
// for a run that writes no record; a missing store is not made (it reads as
// holding none) and the files of an existing one are left as they are.
common::Error initDB(bool readOnly = false);

// The byte forms. Decoding accepts any JSON object that fits: unknown
// members are ignored, missing ones stay empty, and the fields decoded before
// a mismatch are kept.
std::string encodeDBKey(const dbKey& key);
// indent empty: the stored compact form; otherwise one member per line.
std::string encodeDBValue(const dbValue& value, const std::string& indent = {});
common::Error decodeDBKey(std::string_view bytes, dbKey* key);
common::Error decodeDBValue(std::string_view bytes, dbValue* value);

// The key of (local, remote) for the current session's bucket.
common::Result<std::string> makeDBKey(const std::string& localPath, const std::string& remotePath);
// The record of a local file or directory as it is now (links followed);
// anything else fails with "not a regular file".
common::Result<dbValue> makeDBValue(const std::string& localPath, bool withMD5);
// No record is no error: the value is then empty. bytes, when given, gets
// the record as stored.
common::Result<std::optional<dbValue>> getDBValue(const std::string& localPath, const std::string& remotePath,
                                                  std::string* bytes = nullptr);
// True when (local, remote) has a record whose ModifyTime is mtimeNs (the
// first test of sync's rule of an unchanged file, ops::fileUnchanged),
// without decoding the common byte form.
bool recordHasModifyTime(const std::string& localPath, const std::string& remotePath, int64_t mtimeNs);

// The records of one directory's entries, looked up in ascending order of
// their names through one iterator of the store: their keys lie side by side,
// so a lookup is mostly a step from the last one instead of a search of the
// whole store. For the walking thread of one directory.
class DirRecords {
 public:
  DirRecords(const std::string& localDir, const std::string& remoteDir);
  ~DirRecords();
  DirRecords(const DirRecords&) = delete;
  DirRecords& operator=(const DirRecords&) = delete;
  // recordHasModifyTime of (localDir/name, remoteDir/name).
  bool hasModifyTime(std::string_view name, int64_t mtimeNs);
  // After a record of the directory was changed: later lookups see it.
  void refresh();

 private:
  // The stored record of name, valid until the next lookup; false for none.
  bool find(std::string_view name, std::string_view* bytes);

  std::string localDir_, remoteDir_;
  // The key's text before the name in each path; empty when the keys of
  // this directory do not take that form, and each lookup makes its key.
  std::string srcHead_, dstHead_;
  std::string escaped_, key_, lastKey_;
  std::unique_ptr<leveldb::Iterator> it_;
};

common::Error setDBValue(const std::string& localPath, const std::string& remotePath, const dbValue& value);
common::Error delDBValue(const std::string& localPath, const std::string& remotePath);
// Deletes every record whose local path begins with localPrefix and whose
// remote path begins with the bucket joined with remotePrefix (byte prefixes).
void delDBValues(const std::string& localPrefix, const std::string& remotePrefix);
// Deletes, silently, the records of everything below a directory: the local
// path inside localDir and the remote path inside remoteDir.
void delDBValuesBelow(const std::string& localDir, const std::string& remoteDir);

// The entries of a local directory in ascending byte order of their names;
// an entry is a directory when it names one after links are followed.
common::Result<std::vector<fileMeta>> makeFileMetas(const std::string& dir);
// MD5 of a local file as 32 lower-case hex digits.
common::Result<std::string> md5File(const std::string& path);

// For tests: closes the store so that the next initDB opens getDBName() anew.
void closeDBForTests();

}  // namespace tesk

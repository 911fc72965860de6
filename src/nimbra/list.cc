// Directory listing: the walk that feeds a consumer through a bounded queue,
// and single pages.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/try_number.h"
#include "common/ascii.h"
#include "common/lexpath.h"
#include "common/utf8.h"
#include "nimbra/detail.h"
#include "nimbra/json_member.h"
#include "nimbra/nimbra.h"
#include "nimbra/page_ahead.h"

namespace nimbra {

namespace {

constexpr auto kListRetryPause = std::chrono::milliseconds(10);

// A refusal the same page would meet again; a 5xx or 429 answer is tried
// again within the budget, as a failed connection is.
bool isServiceRefusal(const common::Error& err) {
  return dynamic_cast<Error*>(err.ptr().get()) != nullptr && !isTransientFailure(err);
}

// Building the request failed: sending it again cannot succeed.
bool isRequestFault(const common::Error& err) { return err.as<RequestError>() != nullptr; }

// A byte that is not UTF-8 travels through the parser as the private code
// point kMark followed by U+F700 + the byte; a kMark of the page itself is
// doubled (raw or escaped), so that the way back is exact.
constexpr unsigned kMark = common::kByteMark;
constexpr auto decode3 = common::decodeUTF8Char3;

std::string mapInvalidBytes(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (inString && c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'u' && i + 6 <= s.size()) {
        const std::string hex = common::asciiLower(s.substr(i + 2, 4));
        if (hex == "f8ff") {
          out += "\\uf8ff\\uf8ff";
          i += 6;
          continue;
        }
      }
      out.append(s, i, 2);
      i += 2;
      continue;
    }
    if (c == '"') inString = !inString;
    i += common::appendMarkedAt(out, s, i);
  }
  return out;
}

// The way back for one decoded text; false when a mark stands alone.
bool unmapInvalidBytes(std::string* text) {
  const std::string& s = *text;
  if (s.find("\xEF\xA3\xBF") == std::string::npos) return true;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = common::utf8SequenceAt(s, i);
    if (n == 3 && decode3(s, i) == kMark) {
      if (common::utf8SequenceAt(s, i + 3) != 3) return false;
      unsigned next = decode3(s, i + 3);
      if (next == kMark) {
        out.append(s, i, 3);
      } else if (next >= 0xF780 && next <= 0xF7FF) {
        out += static_cast<char>(next - 0xF700);
      } else {
        return false;
      }
      i += 6;
      continue;
    }
    out.append(s, i, n ? n : 1);
    i += n ? n : 1;
  }
  *text = std::move(out);
  return true;
}

// Reads and decodes one page; failures are "list read body".
Result<ListPage> readPage(Response& resp) {
  Result<ListPage> out;
  auto all = readAnswer(resp);
  if (all.err) {
    out.err = errorOperation("list read body", all.err);
    return out;
  }
  out = parseBodyToFileInfos(all.value);
  if (out.err) out.err = errorOperation("list read body", out.err);
  return out;
}

// Closes the queue when the top level of a walk returns, whatever the way.
struct CloseAtTop {
  GetObjectsConfig& c;
  ~CloseAtTop() {
    if (c.level == 0) c.ObjectsChan_->close();
  }
};

}  // namespace

Result<ListPage> parseBodyToFileInfos(const std::string& body) {
  Result<ListPage> out;
  const JSONDecoder d("listing page");
  // A name the service stored may hold bytes that are not UTF-8; the page is
  // read with those bytes carried through, not refused.
  const bool mapped = !common::validUTF8(body);
  nlohmann::json j;
  if (auto err = parseJSON(mapped ? mapInvalidBytes(body) : body, "listing page", &j)) {
    out.err = err;
    return out;
  }
  auto text = [&](const nlohmann::json& obj, const char* key, std::string* dst) -> common::Error {
    if (auto err = d.member(obj, key, dst)) return err;
    if (mapped && !unmapInvalidBytes(dst)) return d.fail(std::string("\"") + key + "\" cannot be kept");
    return {};
  };
  auto fail = [&](common::Error err) {
    out.err = std::move(err);
    out.value = {};
    return out;
  };
  if (auto err = d.object(j, false)) return fail(err);
  if (auto err = text(j, "iter", &out.value.iter)) return fail(err);
  const nlohmann::json* files = nullptr;
  if (auto err = d.array(j, "files", &files)) return fail(err);
  if (!files) return out;
  for (const auto& e : *files) {
    if (!e.is_object()) return fail(d.mismatch("files", "an object", e));
    // An entry is what these say it is; without one of them it would pass
    // for an empty file (no length) or a file in a folder's place (no type).
    for (const char* key : {"name", "type", "length"}) {
      if (!JSONDecoder::present(e, key)) return fail(d.fail(std::string("an entry has no \"") + key + "\""));
    }
    FileInfo fi;
    int64_t modified = 0;
    if (auto err = text(e, "type", &fi.ContentType)) return fail(err);
    if (auto err = text(e, "name", &fi.Name)) return fail(err);
    if (auto err = d.member(e, "length", &fi.Size)) return fail(err);
    if (fi.Size < 0) return fail(d.fail("an entry has a negative \"length\""));
    if (auto err = d.member(e, "last_modified", &modified)) return fail(err);
    fi.IsDir = fi.ContentType == "folder";
    fi.time = timeFromUnix(modified);
    out.value.entries.push_back(std::move(fi));
  }
  return out;
}

namespace {

constexpr auto kMaxListRetryPause = std::chrono::seconds(5);
constexpr size_t kShownRefused = 10;
constexpr size_t kShownNameBytes = 80;

// A name that would walk the listed directory again (empty, ".", "./") or
// lead outside it ("..", "../x", "a/../../b", "/etc/x"), or one that holds a
// NUL byte, which a local path or the service would cut there ("..\0/x").
bool unsafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return true;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    if (name.compare(i, j - i, "..") == 0) return true;
    i = j + 1;
  }
  return common::lexpath::clean(name) == ".";
}

// A service text shown in a message: quoted, control and non-ASCII bytes
// escaped, long texts cut.
std::string shownText(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == kShownNameBytes) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      common::appendHexByte(out, c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Waits before the next attempt; false when the consumer asked the walk to
// stop meanwhile.
bool pauseUnlessStopped(QuitChan& quit, std::chrono::milliseconds pause) {
  return quit.recv_for(pause) == common::PollState::Empty;
}

common::Error walkLevel(Nimbra& n, GetObjectsConfig& c, PageAhead& ahead) {
  if (!c.headers) c.headers.emplace();
  Headers& h = *c.headers;
  if (!h.count("X-List-Limit")) h["X-List-Limit"] = "50";
  if (c.DescOrder) h["X-List-Order"] = "desc";
  h["X-Nimbra-Folder"] = "true";
  h["Accept"] = "application/json";

  // With an unlimited budget a dead service is retried for ever, so the
  // pause doubles while failures follow each other.
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kListRetryPause);
  // The iterators this directory's walk has sent, the one it resumes from
  // included.
  std::unordered_set<std::string> seen;
  if (auto it = h.find("X-List-Iter"); it != h.end()) seen.insert(it->second);
  // The pages after this one, each asked for as soon as the iterator of the
  // one before it was read; the walk checks each against the iterator it
  // decodes, and asks for the page itself when they differ.
  std::shared_ptr<PageAhead::Run> run;
  struct StopRun {
    std::shared_ptr<PageAhead::Run>& run;
    ~StopRun() {
      if (run) run->stop();
    }
  } stopRun{run};
  // Pages of this directory read so far.
  int pagesRead = 0;
  for (;;) {
    FetchedPage got;
    std::string asked;
    const auto it = h.find("X-List-Iter");
    if (!run || !run->take(&got, &asked) || it == h.end() || asked != it->second) {
      if (run) run->stop();
      run.reset();
      got = fetchPage(n, c.Path, h);
    }
    const common::Error bodyErr = got.body.err ? errorOperation("list read body", got.body.err) : common::Error();
    // A page whose connection failed while it came is asked for again.
    const common::Error failed =
        got.requestErr ? errorOperation("list", got.requestErr) : (isConnectionFailure(bodyErr) ? bodyErr : common::Error());
    if (failed) {
      if (isServiceRefusal(failed) || isRequestFault(failed)) return failed;
      ++c.try_;
      if (c.MaxListTries != 0 && c.try_ >= c.MaxListTries) return failed;
      if (!pauseUnlessStopped(*c.QuitChan_, pause)) return {};
      if (c.MaxListTries == 0) pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxListRetryPause);
      continue;
    }
    pause = std::chrono::duration_cast<std::chrono::milliseconds>(kListRetryPause);
    if (bodyErr) return bodyErr;
    // A walk without a bound on its entries asks for the next page before
    // decoding this one, from the second page of a directory on: most
    // directories of a tree end within two pages, and for those a page
    // asked for ahead costs more in hand-overs than it saves.
    const bool laterPage = pagesRead++ > 0;
    if (!run && c.PagesAhead && c.MaxListObjects < 1 && laterPage) {
      auto iter = scanPageIter(got.body.value);
      if (iter && !iter->empty() && *iter != kListEndMarker && !seen.count(*iter)) {
        Headers following = h;
        following["X-List-Iter"] = *iter;
        run = ahead.follow(c.Path, std::move(following), seen);
      }
    }
    auto page = parseBodyToFileInfos(got.body.value);
    if (page.err) return errorOperation("list read body", page.err);
    // An iterator sent before means the pages go round: this page's entries
    // are still delivered, then the walk ends.
    const bool last = page.value.iter == kListEndMarker || page.value.iter.empty();
    const bool cycle = !last && !seen.insert(page.value.iter).second;

    for (auto& fi : page.value.entries) {
      if (unsafeEntryName(fi.Name)) {
        if (c.refused.size() < kShownRefused) c.refused.push_back(shownText(fi.Name) + " in " + c.Path);
        ++c.refusedNum;
        continue;
      }
      // Name becomes the path from the listed directory; leaf keeps the name
      // as this level gave it.
      std::string leaf;
      if (!c.rootDir.empty()) {
        leaf = common::lexpath::join({c.rootDir, fi.Name});
        leaf.swap(fi.Name);
      }
      const std::string& name = c.rootDir.empty() ? fi.Name : leaf;
      if (c.Skip && c.Skip(fi)) continue;
      if (fi.IsDir && (c.level + 1 < c.MaxListLevel || c.MaxListLevel == -1)) {
        GetObjectsConfig sub;
        sub.Path = common::lexpath::join({c.Path, name});
        sub.rootDir = common::lexpath::join({c.rootDir, name});
        sub.level = c.level + 1;
        sub.ObjectsChan_ = c.ObjectsChan_;
        sub.QuitChan_ = c.QuitChan_;
        sub.MaxListObjects = c.MaxListObjects;
        sub.MaxListTries = c.MaxListTries;
        sub.MaxListLevel = c.MaxListLevel;
        sub.DescOrder = c.DescOrder;
        sub.Skip = c.Skip;
        sub.PagesAhead = c.PagesAhead;
        sub.objNum = c.objNum;
        sub.try_ = c.try_;
        sub.refusedNum = c.refusedNum;
        sub.refused = std::move(c.refused);
        auto err = walkLevel(n, sub, ahead);
        c.refusedNum = sub.refusedNum;
        c.refused = std::move(sub.refused);
        if (err) return err;
        if (sub.objNum == c.objNum) fi.IsEmptyDir = true;
        c.objNum = sub.objNum;
        c.try_ = sub.try_;
      }
      if (c.QuitChan_->poll() != common::PollState::Empty) return {};
      c.ObjectsChan_->send(std::move(fi));
      ++c.objNum;
      if (c.MaxListObjects >= 1 && c.objNum >= c.MaxListObjects) return {};
    }
    // An empty iterator would ask for the first page again, for ever.
    if (last) return {};
    if (cycle) {
      return errorOperation("list", common::newError("the service repeated the iterator " +
                                                     shownText(page.value.iter) + " for " + c.Path));
    }
    h["X-List-Iter"] = page.value.iter;
  }
}

}  // namespace

std::string RefusedNamesError::message() const {
  std::string s = "refused " + std::to_string(count_) + " unsafe entry name" + (count_ == 1 ? "" : "s") + ": ";
  for (size_t i = 0; i < shown_.size(); ++i) s += (i ? ", " : "") + shown_[i];
  if (count_ > int(shown_.size())) s += ", ...";
  return s;
}

common::Error Nimbra::List(GetObjectsConfig& c) {
  if (!c.ObjectsChan_) return common::newError("ObjectsChan is nil");
  CloseAtTop closer{c};
  if (!c.QuitChan_) c.QuitChan_ = std::make_shared<QuitChan>(0);
  PageAhead ahead(*this);
  if (auto err = walkLevel(*this, c, ahead)) return err;
  // Refused entries end the whole walk with an error, once the rest is done.
  if (c.level == 0 && c.refusedNum > 0) {
    return errorOperation("list", common::Error(std::make_shared<RefusedNamesError>(c.refusedNum, c.refused)));
  }
  return {};
}

Result<ListObjectsResult> Nimbra::ListObjects(ListObjectsConfig& c) {
  Result<ListObjectsResult> out;
  if (!c.headers) c.headers.emplace();
  Headers& h = *c.headers;
  h["X-List-Limit"] = (c.Limit != 0 && c.Limit <= 4096) ? std::to_string(c.Limit) : "256";
  if (c.DescOrder) h["X-List-Order"] = "desc";
  if (!c.Iter.empty()) h["x-list-iter"] = c.Iter;
  if (c.MaxListTries < 1) c.MaxListTries = 5;
  h["X-Nimbra-Folder"] = "true";
  h["Accept"] = "application/json";

  for (int attempt = 1;; ++attempt) {
    const common::TryNumber tryNumber(attempt);
    RESTRequestConfig r;
    r.Method = "GET";
    r.Uri = c.Path;
    r.headers = h;
    auto resp = blocks().doRESTRequest(r);
    Result<ListPage> page;
    if (!resp.err) page = readPage(*resp.value);
    const common::Error failed =
        resp.err ? errorOperation("list", resp.err) : (isConnectionFailure(page.err) ? page.err : common::Error());
    if (failed) {
      if (isServiceRefusal(failed) || isRequestFault(failed) || attempt >= c.MaxListTries) {
        out.err = failed;
        return out;
      }
      std::this_thread::sleep_for(kListRetryPause);
      continue;
    }
    if (page.err) {
      out.err = page.err;
      return out;
    }
    out.value.entries = std::move(page.value.entries);
    out.value.nextIter = page.value.iter == kListEndMarker ? std::string() : page.value.iter;
    return out;
  }
}

}  // namespace nimbra

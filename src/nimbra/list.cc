// Directory listing: the walk that feeds a consumer through a bounded queue,
// and single pages.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/lexpath.h"
#include "nimbra/nimbra.h"

namespace nimbra {

namespace {

constexpr auto kListRetryPause = std::chrono::milliseconds(10);

bool isServiceRefusal(const common::Error& err) { return dynamic_cast<Error*>(err.ptr().get()) != nullptr; }

// Building the request failed: sending it again cannot succeed.
bool isRequestFault(const common::Error& err) { return err.as<RequestError>() != nullptr; }

// Reads and decodes one page; failures are "list read body".
Result<ListPage> readPage(Response& resp) {
  Result<ListPage> out;
  auto all = common::readAll(*resp.body);
  resp.body->close();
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
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    out.err = common::newError(e.what());
    return out;
  }
  auto bad = [&](const std::string& what) {
    out.err = common::newError("cannot decode listing page: " + what);
    return out;
  };
  if (!j.is_object()) return bad("not an object");
  if (auto it = j.find("iter"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return bad("\"iter\" is not a text");
    out.value.iter = it->get<std::string>();
  }
  auto files = j.find("files");
  if (files == j.end() || files->is_null()) return out;
  if (!files->is_array()) return bad("\"files\" is not an array");
  for (const auto& e : *files) {
    if (!e.is_object()) return bad("an entry is not an object");
    FileInfo fi;
    if (auto it = e.find("type"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return bad("\"type\" is not a text");
      fi.ContentType = it->get<std::string>();
    }
    if (auto it = e.find("name"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return bad("\"name\" is not a text");
      fi.Name = it->get<std::string>();
    }
    // Entries are children of the listed directory: a name that is not one
    // path segment would make a walk list the same directory again, for ever.
    if (fi.Name.empty() || fi.Name == "." || fi.Name == ".." || fi.Name.find('/') != std::string::npos)
      return bad("entry name \"" + fi.Name + "\" is not a single path segment");
    int64_t modified = 0;
    for (auto [key, dst] : {std::pair<const char*, int64_t*>{"length", &fi.Size}, {"last_modified", &modified}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_number_integer()) return bad(std::string("\"") + key + "\" is not an integer");
      *dst = it->get<int64_t>();
    }
    fi.IsDir = fi.ContentType == "folder";
    fi.time = timeFromUnix(modified);
    out.value.entries.push_back(std::move(fi));
  }
  return out;
}

common::Error Nimbra::List(GetObjectsConfig& c) {
  if (!c.ObjectsChan_) return common::newError("ObjectsChan is nil");
  CloseAtTop closer{c};
  if (!c.headers) c.headers.emplace();
  if (!c.QuitChan_) c.QuitChan_ = std::make_shared<QuitChan>(0);
  Headers& h = *c.headers;
  if (!h.count("X-List-Limit")) h["X-List-Limit"] = "50";
  if (c.DescOrder) h["X-List-Order"] = "desc";
  h["X-Nimbra-Folder"] = "true";
  h["Accept"] = "application/json";

  for (;;) {
    RESTRequestConfig r;
    r.Method = "GET";
    r.Uri = c.Path;
    r.headers = h;
    auto resp = doRESTRequest(r);
    if (resp.err) {
      if (isServiceRefusal(resp.err) || isRequestFault(resp.err)) return errorOperation("list", resp.err);
      ++c.try_;
      if (c.MaxListTries != 0 && c.try_ >= c.MaxListTries) return errorOperation("list", resp.err);
      std::this_thread::sleep_for(kListRetryPause);
      continue;
    }
    auto page = readPage(*resp.value);
    if (page.err) return page.err;

    for (auto& fi : page.value.entries) {
      if (fi.IsDir && (c.level + 1 < c.MaxListLevel || c.MaxListLevel == -1)) {
        GetObjectsConfig sub;
        sub.Path = common::lexpath::join({c.Path, fi.Name});
        sub.rootDir = common::lexpath::join({c.rootDir, fi.Name});
        sub.level = c.level + 1;
        sub.ObjectsChan_ = c.ObjectsChan_;
        sub.QuitChan_ = c.QuitChan_;
        sub.MaxListObjects = c.MaxListObjects;
        sub.MaxListTries = c.MaxListTries;
        sub.MaxListLevel = c.MaxListLevel;
        sub.DescOrder = c.DescOrder;
        sub.objNum = c.objNum;
        sub.try_ = c.try_;
        if (auto err = List(sub)) return err;
        if (sub.objNum == c.objNum) fi.IsEmptyDir = true;
        c.objNum = sub.objNum;
        c.try_ = sub.try_;
      }
      if (!c.rootDir.empty()) fi.Name = common::lexpath::join({c.rootDir, fi.Name});
      if (c.QuitChan_->poll() != common::PollState::Empty) return {};
      c.ObjectsChan_->send(std::move(fi));
      ++c.objNum;
      if (c.MaxListObjects >= 1 && c.objNum >= c.MaxListObjects) return {};
    }
    // An empty iterator would ask for the first page again, for ever.
    if (page.value.iter == kListEndMarker || page.value.iter.empty()) return {};
    h["X-List-Iter"] = page.value.iter;
  }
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
    RESTRequestConfig r;
    r.Method = "GET";
    r.Uri = c.Path;
    r.headers = h;
    auto resp = doRESTRequest(r);
    if (resp.err) {
      if (isServiceRefusal(resp.err) || isRequestFault(resp.err) || attempt >= c.MaxListTries) {
        out.err = errorOperation("list", resp.err);
        return out;
      }
      std::this_thread::sleep_for(kListRetryPause);
      continue;
    }
    auto page = readPage(*resp.value);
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

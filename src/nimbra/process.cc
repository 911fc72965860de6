// Processing tasks: batch tasks submitted as a form, and tasks submitted as
// JSON to the synchronous endpoint.
#include <cstdio>

#include "common/io.h"
#include "common/lexpath.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/json_member.h"
#include "nimbra/nimbra.h"
#include "nimbra/process.h"

namespace nimbra {

namespace {

// Callers take the date once per request and put that same text in both the Date header and the
// signature; two calls could straddle a second and make them differ.
std::string nowDate() { return makeRFC1123Date(std::chrono::system_clock::now()); }

// Encoding fails only on a text that is not valid UTF-8.
common::Error jsonError(const nlohmann::json::exception&) {
  return common::newError("cannot encode as JSON: a text is not valid UTF-8");
}

// Compact JSON, members in ascending key order.
common::Error encodeJSON(const nlohmann::json& j, std::string* out) {
  // dump() in its default strict mode throws on invalid UTF-8. Catching it here keeps the
  // exception from leaving the client, and *out is not assigned in that case.
  try {
    *out = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return jsonError(e);
  }
  return {};
}

// The "tasks" member of a progress or result answer; null when it is null.
common::Error tasksMember(const JSONDecoder& d, const std::string& body, nlohmann::json* answer,
                          const nlohmann::json** tasks) {
  // The pointer handed back through tasks points into *answer, so the caller must keep answer
  // alive and unchanged for as long as it uses it.
  if (auto err = parseJSON(body, "process answer", answer)) return err;
  if (auto err = d.object(*answer, false)) return err;
  // A missing member is an error, while one that is present but null passes; the two decoders
  // below turn that null into an empty map.
  auto it = answer->find("tasks");
  if (it == answer->end()) return common::newError("no tasks");
  *tasks = &*it;
  return {};
}

}  // namespace

Result<std::vector<std::string>> decodeCommitTasksAnswer(const std::string& body) {
  const JSONDecoder d("process answer");
  nlohmann::json j;
  if (auto err = parseJSON(body, "process answer", &j)) return {{}, err};
  std::vector<std::string> ids;
  // The task ids are the whole answer, not a member of an object, so the top-level value is
  // decoded directly.
  if (auto err = d.value(j, "", &ids)) return {{}, err};
  return {std::move(ids), {}};
}

Result<std::map<std::string, int64_t>> decodeProgressAnswer(const std::string& body) {
  const JSONDecoder d("process answer");
  nlohmann::json answer;
  const nlohmann::json* tasks = nullptr;
  if (auto err = tasksMember(d, body, &answer, &tasks)) return {{}, err};
  std::map<std::string, int64_t> res;
  // Null has to be tested before the object check, which would otherwise report it as a mismatch.
  if (tasks->is_null()) return {res, {}};
  if (!tasks->is_object()) return {{}, d.mismatch("tasks", "an object", *tasks)};
  for (const auto& [k, v] : tasks->items()) {
    // Each entry is created in the map and then filled in place. One bad value discards the whole
    // map: {"a":40,"b":100} yields both entries, but if b cannot be decoded the caller gets the
    // error and no a either.
    if (auto err = d.value(v, k, &res[k])) return {{}, err};
  }
  return {std::move(res), {}};
}

Result<std::map<std::string, nlohmann::json>> decodeResultAnswer(const std::string& body) {
  const JSONDecoder d("process answer");
  nlohmann::json answer;
  const nlohmann::json* tasks = nullptr;
  if (auto err = tasksMember(d, body, &answer, &tasks)) return {{}, err};
  std::map<std::string, nlohmann::json> res;
  if (tasks->is_null()) return {res, {}};
  if (!tasks->is_object()) return {{}, d.mismatch("tasks", "an object", *tasks)};
  // The values are copied as raw JSON of whatever type they have, so the result does not depend on
  // the local answer once this returns.
  for (const auto& [k, v] : tasks->items()) res[k] = v;
  return {std::move(res), {}};
}

Result<nlohmann::json> decodeSyncProcessAnswer(const std::string& body) {
  const JSONDecoder d("sync process answer");
  nlohmann::json j;
  if (auto err = parseJSON(body, "sync process answer", &j)) return {{}, err};
  if (auto err = d.object(j, false)) return {{}, err};
  return {std::move(j), {}};
}

// Builds, signs and sends one batch-task request and returns the undecoded answer body. The fields
// travel in the query for GET and in the form body for POST; they are taken by value because the
// service name may be added to them.
Result<std::string> detail::Blocks::processRequest(const std::string& method, const std::string& path,
                                                   std::map<std::string, std::string> fields) {
  if (method != "GET" && method != "POST") return {{}, common::newError("Unknown method")};
  // A service given by the caller wins over the bucket. This must come before the query, the
  // signature and the payload are built, since all of them draw on the fields.
  if (!fields.count("service")) fields["service"] = n_.cfg_.Bucket;
  std::string uri = path;
  // The signature below covers uri, so for GET it includes the query, while for POST uri stays the
  // bare path.
  if (method == "GET") uri = addQueryToUri(path, fields);

  const std::string date = nowDate();
  Headers h{{"Date", date}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // The deprecated scheme signs the fields themselves; the unified one signs method, uri and date,
  // and its ContentMD5 stays unset because no such header is sent here.
  if (n_.deprecated_) {
    h["Authorization"] = n_.MakeProcessAuth(fields);
  } else {
    UnifiedAuthConfig ac;
    ac.Method = method;
    ac.Uri = uri;
    ac.DateStr = date;
    h["Authorization"] = n_.MakeUnifiedAuth(ac);
  }
  const std::string url = getEndpoint(kProcessHost) + uri;

  // The body must live until the answer is read: the upload may still be
  // going on while the answer arrives.
  common::BytesReader body(method == "GET" ? std::string() : encodeQueryToPayload(fields));
  auto r = doHTTPRequest(method, url, h, method == "GET" ? nullptr : &body);
  if (r.err) return {{}, errorOperation("process", r.err)};
  auto data = readAnswer(*r.value);
  if (data.err) return {{}, errorOperation("process read body", data.err)};
  return data;
}

common::Error detail::Blocks::doProcessRequest(const std::string& method, const std::string& path,
                                               std::map<std::string, std::string> fields, nlohmann::json* out) {
  auto data = processRequest(method, path, std::move(fields));
  if (data.err) return data.err;
  nlohmann::json j;
  if (auto err = parseJSON(data.value, "process answer", &j)) return err;
  // out may be null when only success matters; the answer must still parse as JSON. On failure
  // *out is left as it was.
  if (out) *out = std::move(j);
  return {};
}

Result<std::vector<std::string>> Nimbra::CommitTasks(const CommitTasksConfig& c) {
  std::string tasks;
  // The tasks become one JSON array, so an empty list is sent as "[]". An encoding failure returns
  // before any request is made.
  if (common::Error err = encodeJSON(nlohmann::json(c.Tasks), &tasks)) return {{}, err};
  std::map<std::string, std::string> fields{
      {"app_name", c.AppName},
      {"tasks", base64ToStr(tasks)},
      {"notify_url", c.NotifyUrl},
      {"source", c.Source},
  };
  // accept is left out when empty, whereas app_name, notify_url and source are put in the fields
  // even when empty.
  if (!c.Accept.empty()) fields["accept"] = c.Accept;
  auto data = blocks().processRequest("POST", "/pretreatment/", std::move(fields));
  if (data.err) return {{}, data.err};
  return decodeCommitTasksAnswer(data.value);
}

static std::string joinIds(const std::vector<std::string>& taskIds) {
  std::string joined;
  // The comma goes before every id but the first: "a" and "b" give "a,b", and an empty list gives
  // an empty text.
  for (size_t i = 0; i < taskIds.size(); ++i) joined += (i ? "," : "") + taskIds[i];
  return joined;
}

Result<std::map<std::string, int64_t>> Nimbra::GetProgress(const std::vector<std::string>& taskIds) {
  auto data = blocks().processRequest("GET", "/status/", {{"task_ids", joinIds(taskIds)}});
  if (data.err) return {{}, data.err};
  return decodeProgressAnswer(data.value);
}

Result<std::map<std::string, nlohmann::json>> Nimbra::GetResult(const std::vector<std::string>& taskIds) {
  auto data = blocks().processRequest("GET", "/result/", {{"task_ids", joinIds(taskIds)}});
  if (data.err) return {{}, data.err};
  return decodeResultAnswer(data.value);
}

Result<nlohmann::json> Nimbra::CommitSyncTasks(const LiveauditCreateTask& t) {
  // nlohmann makes an object of this list because each element is a pair that starts with a
  // string.
  nlohmann::json f = {
      {"source", t.Source}, {"save_as", t.SaveAs}, {"notify_url", t.NotifyUrl}, {"service", cfg_.Bucket}};
  if (!t.Interval.empty()) f["interval"] = t.Interval;
  if (!t.Resize.empty()) f["resize"] = t.Resize;
  return blocks().commitSync("/liveaudit/create", std::move(f));
}

Result<nlohmann::json> Nimbra::CommitSyncTasks(const LiveauditCancelTask& t) {
  return blocks().commitSync("/liveaudit/cancel", {{"task_id", t.TaskId}, {"service", cfg_.Bucket}});
}

Result<nlohmann::json> Nimbra::CommitSyncTasks(const SyncCommonTask& t) {
  // Null counts as no arguments: commitSync then sends an object holding just the service.
  if (t.Kwargs.is_null()) return blocks().commitSync(t.TaskUri, nlohmann::json::object());
  // Arrays and plain values are refused here because commitSync adds a member by key, which throws
  // on them.
  if (!t.Kwargs.is_object()) return {{}, common::newError("don't match any task")};
  return blocks().commitSync(t.TaskUri, t.Kwargs);
}

Result<nlohmann::json> detail::Blocks::commitSync(const std::string& taskPath, nlohmann::json fields) {
  const std::string path = common::lexpath::join({"/", n_.cfg_.Bucket, taskPath});
  // A service in the caller's Kwargs is kept; the bucket fills in only when there is none.
  if (!fields.contains("service")) fields["service"] = n_.cfg_.Bucket;
  std::string body;
  if (encodeJSON(fields, &body)) return {{}, common::newError("can't encode the json")};
  return doSyncProcessRequest("POST", path, body);
}

Result<nlohmann::json> detail::Blocks::doSyncProcessRequest(const std::string& method, const std::string& path,
                                                            const std::string& body) {
  if (method != "POST") return {{}, common::newError("Unknown method")};
  const std::string date = nowDate();
  // The digest is taken over the exact bytes sent below and goes into both the Content-MD5 header
  // and the signature, so body must not change after this point. The unified signature is used
  // here whatever deprecated_ says.
  const std::string digest = md5Str(body);
  UnifiedAuthConfig ac;
  ac.Method = method;
  ac.Uri = path;
  ac.DateStr = date;
  ac.ContentMD5 = digest;
  Headers h{{"Date", date},
            {"Content-Type", "application/json"},
            {"Content-MD5", digest},
            {"Authorization", n_.MakeUnifiedAuth(ac)}};
  const std::string url = getEndpoint(kSyncProcessHost) + path;
  common::BytesReader reader(body);
  auto r = doHTTPRequest(method, url, h, &reader);
  if (r.err) return {{}, errorOperation("sync process", r.err)};
  auto data = readAnswer(*r.value);
  if (data.err) return {{}, data.err};

  auto j = decodeSyncProcessAnswer(data.value);
  if (j.err) {
    // The one message this library prints, in one write so that it never
    // interleaves with other output.
    const std::string line = "can't unmarshal the data " + data.value + "\n";
    // Writing by length prints the answer as it came, including zero bytes or percent signs. The
    // decoding error is still returned to the caller below.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return j;
}

}  // namespace nimbra

// Processing tasks (asynchronous through "/pretreatment/", "/status/",
// "/result/", and synchronous below "/BUCKET/") and cache purge.
#include "codec.h"
#include "exchange_state.h"
#include "service.h"

#include <algorithm>

namespace emu {

namespace {

// An absent field reads as "", so a caller that must tell absent from empty uses count(), as
// processing() does for "source".
std::string first(const std::multimap<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

// Host of an absolute http(s) URL, lower case and without port; empty if none.
std::string urlHost(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string s = lower(url.substr(0, scheme));
  if (s != "http" && s != "https") return "";
  std::string rest = url.substr(scheme + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  auto at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  // A bracketed IPv6 address contains colons, so it is kept up to the bracket: "[::1]:80" gives
  // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host comes out empty.
  if (!host.empty() && host[0] == '[') return lower(host.substr(0, host.find(']') + 1));
  return lower(host.substr(0, host.find(':')));
}

}  // namespace

// Serves the commit, status and result paths with one sequence: collect the fields from the body
// or the query, check the signature, then store or look up tasks. A slash is added when missing,
// so "/status" and "/status/" are the same.
void Service::processing(Exchange& x) {
  const std::string& m = x.req.method;
  std::string p = x.path.back() == '/' ? x.path : x.path + "/";
  bool commit = p == "/pretreatment/";
  if (commit ? m != "POST" : m != "GET") return error(x, 405, "method not allowed");
  std::optional<std::multimap<std::string, std::string>> fields;
  if (commit) {
    if (lower(x.header("Content-Type")).rfind("application/x-www-form-urlencoded", 0) != 0)
      return error(x, 400, "form body expected");
    std::string body;
    if (!x.readBody(body)) return error(x, x.res.status, "bad body");
    fields = parseForm(body);
  } else {
    fields = parseForm(x.query);
  }
  if (!fields) return error(x, 400, "malformed form encoding");
  std::string service = first(*fields, "service");
  if (!opts_.noAuth) {
    if (!bucketKnown(service)) return error(x, 401, "service not exist");
    if (!checkDate(x)) return;
    std::string auth = x.header("Authorization");
    auto colon = auth.find(':');
    if (auth.rfind("Nimbra ", 0) != 0 || colon == std::string::npos) return error(x, 401, "need authorization");
    // The prefix "Nimbra " is 7 characters long. In "Nimbra op:sig" the colon is at 9, so 2
    // characters are taken, "op".
    const User* u = findUser(service, auth.substr(7, colon - 7));
    if (!u) return error(x, 401, "operator not exist");
    std::string sig = auth.substr(colon + 1);
    std::string toSign;
    // Empty parts are skipped along with their "&", so a request without Content-MD5 signs method,
    // target and date only.
    for (const std::string& part : {x.req.method, x.req.target, x.header("Date"), x.header("Content-MD5")}) {
      if (part.empty()) continue;
      if (!toSign.empty()) toSign += '&';
      toSign += part;
    }
    bool ok = sig == base64Encode(hmacSha1(u->passwordMd5, toSign));
    if (!ok) {
      // The deprecated scheme signs the sorted parameters, keys and values run together.
      std::map<std::string, std::string> sorted;
      // The map sorts by key, and emplace keeps the first value it meets for a repeated key.
      // Fields b=2 and a=1 give "a1b2".
      for (auto& [k, v] : *fields) sorted.emplace(k, v);
      std::string concat;
      for (auto& [k, v] : sorted) concat += k + v;
      ok = sig == md5Hex(u->op + concat + u->passwordMd5);
    }
    if (!ok) return error(x, 401, "sign error");
  }

  if (commit) {
    if (first(*fields, "app_name").empty()) return error(x, 400, "app_name required");
    if (!fields->count("source")) return error(x, 400, "source required");
    auto raw = base64Decode(first(*fields, "tasks"));
    if (!raw) return error(x, 400, "tasks must be Base64");
    // Broken JSON gives a discarded value instead of an exception, and the list test below rejects
    // it.
    auto tasks = nlohmann::json::parse(*raw, nullptr, false);
    if (!tasks.is_array() || tasks.empty()) return error(x, 400, "tasks must be a JSON list");
    nlohmann::json ids = nlohmann::json::array();
    // Held over the whole loop, so the tasks of one request appear together. newId() runs here
    // with mu_ held and in syncTask() without it, so it has to work both ways.
    std::lock_guard l(mu_);
    for (auto& t : tasks) {
      std::string id = newId();
      tasks_[id] = {{"service", service},
                    {"app_name", first(*fields, "app_name")},
                    {"source", first(*fields, "source")},
                    {"notify_url", first(*fields, "notify_url")},
                    {"task", t},
                    {"created", std::time(nullptr)}};
      // Ids are answered in the order of the submitted tasks.
      ids.push_back(id);
    }
    return json(x, 200, ids);
  }
  std::string list = first(*fields, "task_ids");
  if (list.empty()) return error(x, 400, "task_ids required");
  nlohmann::json out = nlohmann::json::object();
  std::lock_guard l(mu_);
  for (auto& id : split(list, ',')) {
    auto it = tasks_.find(id);
    // Unknown ids and those of another service are left out without an error, so a caller cannot
    // tell the two apart. If none match, "tasks" is an empty object.
    if (it == tasks_.end() || it->second["service"] != service) continue;
    if (p == "/status/") {
      // The same constant for each task found; no progress is tracked. The result branch likewise
      // repeats what was stored at commit.
      out[id] = 100;
    } else {
      auto& t = it->second;
      out[id] = {{"status_code", 200},
                 {"task_id", id},
                 {"service_name", t["app_name"]},
                 {"source", t["source"]},
                 {"task", t["task"]},
                 {"created_at", t["created"]}};
    }
  }
  json(x, 200, {{"tasks", out}});
}

void Service::syncTask(Exchange& x) {
  std::string body;
  if (!x.readBody(body)) return error(x, x.res.status, "bad body");
  if (!x.has("Content-MD5")) return error(x, 400, "Content-MD5 required");
  // The header is lowered first, so upper-case hex digits are accepted too.
  if (lower(x.header("Content-MD5")) != md5Hex(body)) return error(x, 400, "Content-MD5 mismatch");
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return error(x, 400, "body must be a JSON object");
  // Missing and non-string members both read as "". The contains() test comes first because j[k]
  // would insert a null into the object that is stored later.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  // Two keys have their own handling; any other falls through to the end and is stored with the
  // key as its app_name.
  if (x.key == "/liveaudit/create") {
    if (str("source").empty() || str("save_as").empty()) return error(x, 400, "source and save_as required");
    std::string id = newId();
    std::lock_guard l(mu_);
    tasks_[id] = {{"service", x.bucket}, {"app_name", "liveaudit"}, {"source", str("source")},
                  {"task", j}, {"created", std::time(nullptr)}};
    return json(x, 200, {{"task_id", id}});
  }
  if (x.key == "/liveaudit/cancel") {
    std::string id = str("task_id");
    std::lock_guard l(mu_);
    auto it = tasks_.find(id);
    // A task of another bucket gets the same answer as an unknown one. The lock is held from find
    // to erase so that the iterator stays valid.
    if (id.empty() || it == tasks_.end() || it->second["service"] != x.bucket) return error(x, 404, "task not found");
    tasks_.erase(it);
    return json(x, 200, {{"task_id", id}, {"status", "cancelled"}});
  }
  std::string id = newId();
  std::lock_guard l(mu_);
  // Stored under the bucket as "service", so the task can be looked up through "/status/" and
  // "/result/" like a committed one.
  tasks_[id] = {{"service", x.bucket}, {"app_name", x.key}, {"source", str("source")},
                {"task", j}, {"created", std::time(nullptr)}};
  json(x, 200, {{"task_id", id}, {"task_uri", x.key}});
}

void Service::purge(Exchange& x) {
  if (x.req.method != "POST") return error(x, 405, "method not allowed");
  if (lower(x.header("Content-Type")).rfind("application/x-www-form-urlencoded", 0) != 0)
    return error(x, 400, "form body expected");
  std::string body;
  if (!x.readBody(body)) return error(x, x.res.status, "bad body");
  auto fields = parseForm(body);
  if (!fields) return error(x, 400, "malformed form encoding");
  std::string list = first(*fields, "purge");
  if (list.empty()) return error(x, 400, "purge list required");
  if (!opts_.noAuth) {
    std::string auth = x.header("Authorization");
    // Expects "Nimbra BUCKET:OPERATOR:SIGNATURE". A wrong prefix gives an empty list, which fails
    // the same count test as missing parts.
    auto parts = auth.rfind("Nimbra ", 0) == 0 ? split(auth.substr(7), ':') : std::vector<std::string>{};
    if (parts.size() != 3) return error(x, 401, "need authorization");
    if (!bucketKnown(parts[0])) return error(x, 401, "bucket not exist");
    if (!checkDate(x)) return;
    const User* u = findUser(parts[0], parts[1]);
    if (!u) return error(x, 401, "operator not exist");
    // The signature covers the decoded list exactly as received, before it is split into lines.
    if (parts[2] != md5Hex(list + "&" + u->bucket + "&" + x.header("Date") + "&" + u->passwordMd5))
      return error(x, 401, "sign error");
  }
  nlohmann::json invalid = nlohmann::json::array();
  for (auto& url : split(list, '\n')) {
    if (url.empty()) continue;
    std::string host = urlHost(url);
    // Nothing is purged: the answer only names the URLs whose host is not in purgeAllow, and the
    // status is 200 even if that is all of them. The match is exact against a lower-case host
    // without port, so the configured names need that form.
    if (host.empty() || std::find(opts_.purgeAllow.begin(), opts_.purgeAllow.end(), host) == opts_.purgeAllow.end())
      invalid.push_back(url);
  }
  json(x, 200, {{"invalid_domain_of_url", invalid}});
}

}  // namespace emu

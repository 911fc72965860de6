// Form uploads: a multipart/form-data POST to "/BUCKET" with a Base64 JSON
// policy, its signature and the file.
#include "codec.h"
#include "exchange_state.h"
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/io.h"

namespace emu {

bool parseObjectPath(const std::string& path, std::string& bucket, std::string& key, bool& trailing);

// Streams the form first and judges it after: the file goes to a temporary file while its MD5 is
// computed, and the other fields are held in memory. The policy is then decoded and checked, the
// signature tested, and only after that does commit put the file under its key. The fields may
// thus come before or after the file.
void Service::form(Exchange& x) {
  if (!x.reader || !x.bodyAnnounced()) return error(x, 400, "empty form");
  std::map<std::string, std::string> fields;
  std::string current;
  bool inFile = false, haveFile = false, tooLarge = false, ioOk = true;
  std::string tmp = store_.tempPath();
  int fd = -1;
  Md5 md5;
  int64_t fileSize = 0;
  x.bodyDone = true;
  bool ok = (*x.reader)(
      [&](const httplib::MultipartFormData& part) {
        current = part.name;
        inFile = part.name == "file";
        if (inFile) {
          // A second file part stops the parse, which is answered below as a malformed body.
          if (haveFile) return false;
          haveFile = true;
          fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) return ioOk = false;
        } else {
          // Creates the field even if no data follows, so an empty "signature" still counts as
          // present.
          fields[current];
        }
        return true;
      },
      [&](const char* d, size_t n) {
        tl.reqBytes += n;
        if (inFile) {
          md5.update(d, n);
          fileSize += int64_t(n);
          if (common::writeAll(fd, d, n) != 0) return ioOk = false;
          return true;
        }
        auto& v = fields[current];
        // The limit of 1 MiB is per field and is tested before appending, so a value does not grow
        // beyond it.
        if (v.size() + n > (1 << 20)) return !(tooLarge = true);
        v.append(d, n);
        return true;
      });
  if (fd >= 0) ::close(fd);
  // A parse that stopped early left the rest of the body on the connection.
  if (!ok) tl.closeAfter = true;
  // Failures from here on go through this, so that the temporary file is removed along with the
  // answer.
  auto fail = [&](int status, const std::string& msg) {
    ::unlink(tmp.c_str());
    error(x, status, msg);
  };
  if (!ioOk) return fail(500, "cannot store the file");
  if (tooLarge) return fail(413, "form field too large");
  if (!ok) return fail(400, "malformed multipart body");
  if (!haveFile) return fail(400, "file field required");

  auto raw = base64Decode(fields["policy"]);
  // Bad Base64 gives a null value and bad JSON a discarded one, since parse exceptions are turned
  // off here; neither is an object, so one test covers both.
  auto policy = raw ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!policy.is_object()) return fail(400, "policy must be Base64 of a JSON object");
  // A missing entry and one that is not a string both read as empty.
  auto str = [&](const char* k) {
    return policy.contains(k) && policy[k].is_string() ? policy[k].get<std::string>() : std::string();
  };
  if (str("bucket") != x.bucket) return fail(400, "policy bucket does not match");
  // Without an expiration the policy does not lapse; one equal to the present second is still
  // accepted.
  if (policy.contains("expiration")) {
    if (!policy["expiration"].is_number_integer()) return fail(400, "invalid expiration");
    if (policy["expiration"].get<int64_t>() < int64_t(std::time(nullptr))) return fail(401, "policy expired");
  }
  std::string saveKey = str("save-key");
  if (saveKey.empty()) return fail(400, "save-key required");
  if (saveKey[0] != '/') saveKey = "/" + saveKey;
  std::string b, key;
  bool trailing = false;
  if (!parseObjectPath("/" + x.bucket + saveKey, b, key, trailing) || key == "/" || trailing)
    return fail(400, "invalid save-key");
  if (!store_.confined(b, key)) return fail(403, "save-key leads out of the storage root");

  if (!opts_.noAuth) {
    bool ok = false;
    if (fields.count("signature")) {
      for (auto& [bucket, secret] : opts_.secrets)
        if (bucket == x.bucket && fields["signature"] == md5Hex(base64Encode(fields["policy"]) + "&" + secret))
          ok = true;
    } else if (fields.count("authorization")) {
      // The expected text is "Nimbra USER:SIGNATURE". The prefix of 7 characters holds no colon,
      // so colon - 7 is the length of the name.
      std::string auth = fields["authorization"];
      auto colon = auth.find(':');
      const User* u = auth.rfind("Nimbra ", 0) == 0 && colon != std::string::npos
                          ? findUser(x.bucket, auth.substr(7, colon - 7))
                          : nullptr;
      if (u) {
        std::string toSign;
        for (const std::string& part : {std::string("POST"), "/" + x.bucket, str("date"), fields["policy"],
                                        str("content-md5")}) {
          // Empty parts are left out together with their "&": without date and content-md5 the
          // text is "POST&/BUCKET&POLICY".
          if (part.empty()) continue;
          if (!toSign.empty()) toSign += '&';
          toSign += part;
        }
        ok = auth.substr(colon + 1) == base64Encode(hmacSha1(u->passwordMd5, toSign));
      }
      // The date is looked at once the signature over it matches; 900 seconds either way are
      // allowed, and a policy without a date skips this.
      if (ok && !str("date").empty()) {
        auto t = parseHttpDate(str("date"));
        auto now = std::time(nullptr);
        if (!t || *t < now - 15 * 60 || *t > now + 15 * 60) return fail(401, "date offset error");
      }
    }
    if (!ok) return fail(401, "sign error");
  }
  std::string digest = md5.hexDigest();
  if (!str("content-md5").empty() && lower(str("content-md5")) != digest) return fail(400, "content-md5 mismatch");
  auto e = store_.commit(tmp, x.bucket, key, NewObjectMeta{"", digest, {}});
  if (!e.empty()) return fail(e == "conflict" ? 409 : 500, e == "conflict" ? "path conflict" : "cannot store");
  nlohmann::json out = {{"code", 200}, {"message", "ok"}, {"url", key}, {"time", int64_t(std::time(nullptr))}};
  if (policy.contains("apps") && policy["apps"].is_array()) {
    nlohmann::json ids = nlohmann::json::array();
    // One lock covers the whole loop, so the tasks of this form appear together.
    std::lock_guard l(mu_);
    for (auto& app : policy["apps"]) {
      std::string id = newId();
      tasks_[id] = {{"service", x.bucket}, {"app_name", "form"}, {"source", key}, {"task", app},
                    {"created", std::time(nullptr)}};
      ids.push_back(id);
    }
    out["task_ids"] = ids;
  }
  json(x, 200, out);
}

}  // namespace emu

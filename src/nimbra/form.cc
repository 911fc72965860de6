// Form upload: a multipart/form-data POST of a policy, its signature and a
// file streamed from disk with its exact length declared up front.
#include <openssl/rand.h>

#include <chrono>
#include <random>

#include "common/ascii.h"
#include "common/io.h"
#include "common/lexpath.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/json_member.h"
#include "nimbra/nimbra.h"
#include "nimbra/process.h"

namespace nimbra {

namespace {

std::string randomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  return common::hexLower(raw, sizeof raw);
}

// Quoting of a name inside Content-Disposition: quote, CR and LF are
// percent-encoded, so no name can break out of its header.
std::string quoteName(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"')
      out += "%22";
    else if (ch == '\r')
      out += "%0D";
    else if (ch == '\n')
      out += "%0A";
    else
      out += ch;
  }
  return out;
}

// Head bytes, then the file (never more than the declared size), then the
// closing bytes.
class FormBody : public common::Reader {
 public:
  // The file is borrowed, so it must outlive this reader; head and tail are owned. The limit on
  // file_ holds a file that has grown since it was measured to the declared size.
  FormBody(std::string head, common::Reader* file, int64_t size, std::string tail)
      : head_(std::move(head)), file_(file, size), tail_(std::move(tail)) {}

  // One call serves bytes from a single part, so a count below cap is no sign of the end. The end
  // is a count of 0 without an error, reached once the tail is used up.
  common::Error read(char* buf, size_t cap, size_t* n) override {
    *n = 0;
    for (;;) {
      if (stage_ == 0) {
        if (pos_ < head_.size()) return take(head_, buf, cap, n);
        stage_ = 1;
        pos_ = 0;
      }
      if (stage_ == 1) {
        // A file of size 0 has nothing remaining and goes straight on to the tail.
        if (file_.remaining() > 0) {
          common::Error err = file_.read(buf, cap, n);
          if (err || *n > 0) return err;
          // The file ended early, for instance cut short after it was measured. Going on to the
          // tail would send fewer bytes than Content-Length promised, so the read fails.
          if (file_.remaining() > 0) return common::newError("form: file shorter than its size");
        }
        stage_ = 2;
      }
      if (pos_ < tail_.size()) return take(tail_, buf, cap, n);
      return {};
    }
  }

 private:
  // Copies what fits and advances pos_: with 10 bytes of text, pos_ at 6 and cap 16, it copies 4.
  // pos_ must not exceed the text's size, or the subtraction would wrap.
  common::Error take(const std::string& s, char* buf, size_t cap, size_t* n) {
    size_t k = std::min(cap, s.size() - pos_);
    std::copy(s.data() + pos_, s.data() + pos_ + k, buf);
    pos_ += k;
    *n = k;
    return {};
  }

  std::string head_;
  common::LimitedReader file_;
  std::string tail_;
  // 0 sends the head, 1 the file, 2 the tail; it never goes back, so a body can be sent once only.
  int stage_ = 0;
  // Offset into the head or the tail, whichever is being sent; it is reset between them because
  // both share it.
  size_t pos_ = 0;
};

// The answer's body, holding the request body and its file: the upload may
// still be going on while the answer is read.
class FormAnswerBody : public Body {
 public:
  FormAnswerBody(std::unique_ptr<common::File> file, std::unique_ptr<FormBody> form, std::unique_ptr<Body> inner)
      : file_(std::move(file)), form_(std::move(form)), inner_(std::move(inner)) {}
  common::Error read(char* buf, size_t cap, size_t* n) override { return inner_->read(buf, cap, n); }
  void close() override { inner_->close(); }

 private:
  // Declared so that the answer goes first, then what it may still read.
  std::unique_ptr<common::File> file_;
  std::unique_ptr<FormBody> form_;
  std::unique_ptr<Body> inner_;
};

// A member that is absent or not a string gives an empty text, so a "date" stored as a number
// counts as not set.
std::string optionText(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Set fields override the same key in Options, while empty ones leave the caller's entry alone.
// Options is an object afterwards, which FormUpload relies on when it adds the bucket.
void FormUploadConfig::Format() {
  if (!Options || !Options->is_object()) Options = nlohmann::json::object();
  nlohmann::json& o = *Options;
  if (!SaveKey.empty()) o["save-key"] = SaveKey;
  if (!NotifyUrl.empty()) o["notify-url"] = NotifyUrl;
  if (ExpireAfterSec > 0) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // An absolute time in seconds: at 1700000000 with 600 to go it is 1700000600. Formatting again
    // later moves it forward.
    o["expiration"] = now + ExpireAfterSec;
  }
  if (!Apps.empty()) o["apps"] = Apps;
}

// Changes the caller's record: Options keeps the merged fields and the bucket after the call.
Result<FormUploadResp> Nimbra::FormUpload(FormUploadConfig& c) {
  c.Format();
  (*c.Options)["bucket"] = cfg_.Bucket;
  std::string encoded;
  try {
    encoded = c.Options->dump();
  } catch (const nlohmann::json::exception&) {
    return {{}, common::newError("cannot encode the form policy: a text is not valid UTF-8")};
  }
  // The signature is made over this base64 text, so the very same string must go into the "policy"
  // field.
  const std::string policy = base64ToStr(encoded);
  std::map<std::string, std::string> fields{{"policy", policy}, {"file", c.LocalPath}};
  if (deprecated_) {
    fields["signature"] = MakeFormAuth(policy);
  } else {
    UnifiedAuthConfig ac;
    ac.Method = "POST";
    ac.Uri = "/" + cfg_.Bucket;
    // Taken from Options, so that the signature and the encoded policy carry the same values.
    ac.DateStr = optionText(*c.Options, "date");
    ac.Policy = policy;
    ac.ContentMD5 = optionText(*c.Options, "content-md5");
    fields["authorization"] = MakeUnifiedAuth(ac);
  }
  const std::string url = blocks().getEndpoint(kRestHost) + "/" + cfg_.Bucket;
  auto r = blocks().doFormRequest(url, fields);
  if (r.err) return {{}, r.err};
  auto body = readAnswer(*r.value);
  if (body.err) return {{}, errorOperation("form read body", body.err)};
  return decodeFormAnswer(body.value);
}

Result<FormUploadResp> decodeFormAnswer(const std::string& body) {
  FormUploadResp resp;
  const JSONDecoder d("form answer");
  nlohmann::json j;
  if (auto err = parseJSON(body, "form answer", &j)) return {resp, err};
  if (auto err = d.object(j, false)) return {resp, err};
  // The record keeps what decoded before the first failure.
  common::Error err;
  // Once err is set, later calls do nothing. If "code" is 200 and "message" is a number, Code is
  // 200, Msg keeps its default and "url" is not read.
  auto read = [&](const char* key, auto* field) {
    if (!err) err = d.member(j, key, field);
  };
  read("code", &resp.Code);
  read("message", &resp.Msg);
  read("url", &resp.Url);
  read("time", &resp.Timestamp);
  read("image-width", &resp.ImgWidth);
  read("image-height", &resp.ImgHeight);
  read("image-frames", &resp.ImgFrames);
  read("image-type", &resp.ImgType);
  read("sign", &resp.Sign);
  read("task_ids", &resp.Taskids);
  return {resp, err};
}

// Expects the local path under "file" and sends the other entries as plain form values. On success
// the response's body owns the open file.
Result<std::unique_ptr<Response>> detail::Blocks::doFormRequest(const std::string& url,
                                                                const std::map<std::string, std::string>& fields) {
  const std::string boundary = randomBoundary();
  std::string head;
  for (const auto& [k, v] : fields) {
    if (k == "file") continue;
    // This line break belongs to the next delimiter and not to the value before it, so the first
    // part goes without one.
    if (!head.empty()) head += "\r\n";
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoteName(k) + "\"\r\n\r\n" + v;
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";

  std::string localPath;
  if (auto it = fields.find("file"); it != fields.end()) localPath = it->second;
  auto f = common::File::openRead(localPath);
  if (f.err) return {nullptr, f.err};
  // Measured on the open file and not by path, so a file renamed into its place cannot supply the
  // wrong size.
  auto st = f.value->stat();
  if (st.err) return {nullptr, st.err};

  if (!head.empty()) head += "\r\n";
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          quoteName(common::lexpath::base(localPath)) +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";

  // Must equal what FormBody delivers, and be computed before head is moved away. The tail is 68
  // bytes, so a head of 400 and a file of 1000 give 1468.
  const int64_t total = int64_t(head.size()) + st.value.size + int64_t(tail.size());
  Headers h{
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", std::to_string(total)},
  };
  auto body = std::make_unique<FormBody>(std::move(head), f.value.get(), st.value.size, tail);
  auto r = doHTTPRequest("POST", url, h, body.get());
  if (r.err) return {nullptr, errorOperation("form", r.err)};
  // Moving the owners leaves the file and the form at their addresses, so pointers the transport
  // still holds stay valid.
  r.value->body = std::make_unique<FormAnswerBody>(std::move(f.value), std::move(body), std::move(r.value->body));
  return r;
}

}  // namespace nimbra

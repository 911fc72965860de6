// A transport that answers every request with one canned response, so that
// a fuzz target reaches the client's decoders without a server. Inputs are
// written as an answer: header lines "Name: value", a blank line, the body.
#pragma once

#include <memory>
#include <string>

#include "common/io.h"
#include "nimbra/http.h"
#include "nimbra/nimbra.h"

namespace fuzz {

// Header lines up to the first empty line (or the end); the rest is the body.
inline nimbra::Header splitAnswer(const std::string& text, std::string* body) {
  nimbra::Header h;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    h[nimbra::canonicalHeaderKey(line.substr(0, colon))].push_back(line.substr(v));
  }
  if (body) *body = pos < text.size() ? text.substr(pos) : std::string();
  return h;
}

class StringBody : public nimbra::Body {
 public:
  explicit StringBody(std::string data) : r_(std::move(data)) {}
  common::Error read(char* buf, size_t cap, size_t* n) override { return r_.read(buf, cap, n); }
  void close() override {}

 private:
  common::BytesReader r_;
};

class CannedClient : public nimbra::HTTPClient {
 public:
  CannedClient(int status, const std::string& answer) : status_(status) { headers_ = splitAnswer(answer, &body_); }
  common::Result<std::unique_ptr<nimbra::Response>> send(const nimbra::HTTPRequest&) override {
    auto resp = std::make_unique<nimbra::Response>();
    resp->StatusCode = status_;
    resp->Headers = headers_;
    resp->body = std::make_unique<StringBody>(body_);
    return {std::move(resp), {}};
  }

 private:
  int status_;
  nimbra::Header headers_;
  std::string body_;
};

// A client of a made-up bucket whose every request gets answer with status.
inline std::unique_ptr<nimbra::Nimbra> cannedNimbra(const std::string& answer, int status = 200) {
  nimbra::NimbraConfig cfg;
  cfg.Bucket = "fuzz";
  cfg.Operator = "op";
  cfg.Password = "pw";
  cfg.Hosts["host"] = "127.0.0.1:9";
  cfg.UseHTTP = true;
  cfg.PurgeEndpoint = "http://127.0.0.1:9/purge/";
  // An answer taken for a transient failure is tried again without the
  // pauses, which would only make an input slow.
  cfg.RetryPauseUnit = std::chrono::milliseconds(0);
  auto n = nimbra::NewNimbra(cfg);
  n->SetHTTPClient(std::make_shared<CannedClient>(status, answer));
  return n;
}

}  // namespace fuzz

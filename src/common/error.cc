/*
 * Builds the concrete records behind the Error handle: plain text, text with a cause, and a failed
 * system call. Records are held by shared_ptr, so a wrapped cause stays alive and keeps its
 * identity, which lets Error::as and Error::is find it along cause().
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace common {

namespace {

class PlainError : public ErrorBase {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError : public ErrorBase {
 public:
  WrappedError(std::string text, std::shared_ptr<ErrorBase> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override {
    // Without a cause, as when wrapError gets an empty Error, no colon is added, yet the result
    // still counts as an error.
    return cause_ ? text_ + ": " + cause_->message() : text_;
  }
  std::shared_ptr<ErrorBase> cause() const override { return cause_; }

 private:
  std::string text_;
  std::shared_ptr<ErrorBase> cause_;
};

}  // namespace

Error newError(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

Error wrapError(std::string text, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), cause.ptr()));
}

std::string SysError::message() const {
  std::string s = op_;
  if (!path_.empty()) s += " " + path_;
  return s + ": " + std::strerror(code_);
}

Error sysError(std::string op, std::string path, int code) {
  return Error(std::make_shared<SysError>(std::move(op), std::move(path), code));
}

bool isNotExist(const Error& err) {
  auto* s = err.as<SysError>();
  return s && s->code() == ENOENT;
}

std::string reasonText(const Error& err) {
  // Wrapping text, operation and path are all dropped here, since the caller names them.
  if (auto* s = err.as<SysError>()) return std::strerror(s->code());
  return err.text();
}

}  // namespace common

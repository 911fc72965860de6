// Error values shared by every layer. An Error is a nullable handle to an
// immutable-by-convention record; "no error" is the empty handle. Records can
// wrap a cause, and callers test for a kind (as<T>) or an identity (is) along
// the chain, the way the service client and the command layer need it.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace common {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The full text of this error, cause included.
  virtual std::string message() const = 0;
  // The wrapped cause, if any.
  virtual std::shared_ptr<ErrorBase> cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorBase> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // Text of the error; empty for no error.
  std::string text() const { return p_ ? p_->message() : std::string(); }

  // The first record of type T along the chain of causes, or nullptr.
  template <class T>
  T* as() const {
    for (auto cur = p_; cur; cur = cur->cause()) {
      if (auto* t = dynamic_cast<T*>(cur.get())) return t;
    }
    return nullptr;
  }

  // True when target's record is this one or one of its causes.
  bool is(const Error& target) const {
    if (!target.p_) return !p_;
    for (auto cur = p_; cur; cur = cur->cause()) {
      if (cur == target.p_) return true;
    }
    return false;
  }

  const std::shared_ptr<ErrorBase>& ptr() const { return p_; }

  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<ErrorBase> p_;
};

// A plain error with a fixed text.
Error newError(std::string text);

// An error reading "text: <cause's text>" that wraps cause.
Error wrapError(std::string text, Error cause);

// An operating-system failure: "op path: strerror(errno)"; keeps the errno.
class SysError : public ErrorBase {
 public:
  SysError(std::string op, std::string path, int code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string message() const override;
  int code() const { return code_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  int code_;
};

Error sysError(std::string op, std::string path, int code);

// True when the chain holds an operating-system "no such file" failure.
bool isNotExist(const Error& err);

// The system's reason alone ("No such file or directory") when the chain
// holds an operating-system failure, else the whole text: for messages that
// name the operation and the path themselves.
std::string reasonText(const Error& err);

// A value together with an error, for operations that give both.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

}  // namespace common

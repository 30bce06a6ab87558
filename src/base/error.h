// Errors as values: an operator text, an optional wrapped cause, a kind, an optional system code and,
// for sentinels, an identity that survives wrapping.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// What kind of failure an error stands for, where callers must tell them apart.
enum class ErrKind {
  Other,
  NotFound,        // a file or entry that does not exist
  Exists,          // a file or entry that already exists
  Permission,      // access denied
  Invalid,         // malformed input
  Refused,         // connection refused
  Timeout,         // a deadline passed
  NameResolution,  // a host name did not resolve
  Certificate,     // a certificate or pin check failed
  Cancelled,       // the operation was cancelled
  Closed,          // the peer or the resource is closed
  Rejected,        // the peer answered and declined (SysCode() then holds the HTTP status)
};

class Error {
 public:
  // A new error with its own text. sysCode is the platform's numeric code (errno or the stand-in's
  // Windows-style code), 0 when there is none.
  explicit Error(std::string message, ErrKind kind = ErrKind::Other, int sysCode = 0);

  // A sentinel: an error whose identity is recognised by Is() even after wrapping.
  static Error Sentinel(std::string message, ErrKind kind = ErrKind::Other);

  // An error whose text is prefix followed by the cause's text ("保存锁屏配置失败：" + cause).
  // The cause stays reachable through Cause() and Is().
  static Error Wrap(std::string_view prefix, const Error& cause);

  // The whole text, causes included (what Go's %v prints).
  const std::string& Message() const;
  // The first kind other than Other along the chain.
  ErrKind Kind() const;
  // The first non-zero system code along the chain.
  int SysCode() const;
  // The wrapped cause, if any.
  std::optional<Error> Cause() const;
  // True when this error or any cause is the given sentinel (same identity).
  bool Is(const Error& target) const;
  // True when this error or any cause has the given kind.
  bool IsKind(ErrKind kind) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

// The outcome of an operation: a value, or the error. [[nodiscard]]: a result cannot be dropped by
// accident; a deliberate discard is written `(void)call();` with the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}        // NOLINT: implicit by design
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Shorthands for returning failures: `return ov::Fail("密文为空");`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrKind kind = ErrKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

// The kind of a failure with the given errno value: ENOENT, ENOTDIR → NotFound; EEXIST → Exists;
// EACCES, EPERM → Permission; ECONNREFUSED → Refused; ETIMEDOUT → Timeout; ECANCELED → Cancelled;
// anything else → Other. The one table for every module.
ErrKind KindOfErrno(int err);
// A system's message as Go prints it: the first letter in lower case unless the message begins with
// an abbreviation ("No such file or directory" → "no such file or directory", "EOF" stays).
std::string SystemText(std::string_view message);

// The error of a failed system call: "<op> <path>: <strerror>" as Go prints *PathError, with the kind
// from KindOfErrno.
Error SysError(std::string_view op, std::string_view path, int err);
// The same without a path: "<op>: <strerror>".
Error SysError(std::string_view op, int err);

}  // namespace ov

/*
 * Builds errors as chains of immutable nodes shared by shared_ptr; each node holds a text, a kind,
 * a system code and the node it wraps. Wrap adds an outer node that points at the cause's node,
 * and Kind, SysCode, Is and IsKind walk that chain from the outside in. SysError builds its text
 * from strerror and takes its kind from KindOfErrno.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace ov {

struct Error::Node {
  std::string message;
  ErrKind kind = ErrKind::Other;
  int sysCode = 0;
  bool sentinel = false;
  std::shared_ptr<const Node> cause;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error::Error(std::string message, ErrKind kind, int sysCode)
    : node_(std::make_shared<const Node>(Node{std::move(message), kind, sysCode, false, nullptr})) {}

Error Error::Sentinel(std::string message, ErrKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, 0, true, nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.Message();
  // The wrapper's own kind is Other and its code 0, so Kind() and SysCode() fall through to the
  // cause. For example, Wrap("save: ", SysError("open", "/x", ENOENT)).Kind() is NotFound.
  return Error(std::make_shared<const Node>(Node{std::move(text), ErrKind::Other, 0, false, cause.node_}));
}

const std::string& Error::Message() const { return node_->message; }

ErrKind Error::Kind() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind != ErrKind::Other) return n->kind;
  }
  return ErrKind::Other;
}

int Error::SysCode() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sysCode != 0) return n->sysCode;
  }
  return 0;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Identity is by node address, not by text, so two sentinels with equal messages never match
    // each other.
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool Error::IsKind(ErrKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Unlike Kind(), every node is compared as it is, so IsKind(Other) holds whenever any node in
    // the chain has kind Other.
    if (n->kind == kind) return true;
  }
  return false;
}

ErrKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrKind::NotFound;
    case EEXIST:
      return ErrKind::Exists;
    case EACCES:
    case EPERM:
      return ErrKind::Permission;
    case ECONNREFUSED:
      return ErrKind::Refused;
    case ETIMEDOUT:
      return ErrKind::Timeout;
    case ECANCELED:
      return ErrKind::Cancelled;
    default:
      return ErrKind::Other;
  }
}

std::string SystemText(std::string_view message) {
  std::string text(message);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Lowers only when the second character is not upper case: "No such file" becomes "no such
  // file", "EOF" is unchanged, and a lone "A" becomes "a".
  if (!text.empty() && upper(text[0]) && (text.size() < 2 || !upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SystemText(std::strerror(err));
  return Error(std::move(text), KindOfErrno(err), err);
}

Error SysError(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += SystemText(std::strerror(err));
  return Error(std::move(text), KindOfErrno(err), err);
}

}  // namespace ov

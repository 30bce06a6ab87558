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
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool Error::IsKind(ErrKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

namespace {

ErrKind kindOfErrno(int err) {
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

// Go prints errno texts in lower case ("no such file or directory").
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text), kindOfErrno(err), err);
}

Error SysError(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text), kindOfErrno(err), err);
}

}  // namespace ov

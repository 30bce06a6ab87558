/*
 * Connects the lock-screen process to the service's loopback channel, whose details are kept in an
 * info file on the host. The client is redialled when the file's content changes or when no client
 * is held. post copies the client under the mutex, calls it outside, and retries once after a
 * successful redial. Command, State and Stats are requests sent through post.
 */
#include "base/files.h"
#include "lockscreen/lockscreen.h"
#include "platform/drives.h"

namespace ov::lockscreen {

namespace {

constexpr std::size_t kInfoLimit = 64 * 1024;

std::string infoContent() {
  Result<std::string> text = files::ReadRegular(platform::drives::HostPath(ipc::InfoPath()), kInfoLimit);
  // A missing or unreadable file counts as empty content.
  return text ? *text : std::string();
}

}  // namespace

FileChannel::FileChannel() {
  const std::lock_guard lock(mu_);
  reread();
}

bool FileChannel::reread() {
  mu_.AssertHeld();
  const std::string now = infoContent();
  // An unchanged file with a live client needs no redial.
  if (client_ && now == seen_) return false;
  // With no client, unchanged non-empty content is not redialled, while empty content always
  // triggers a new dial.
  if (!client_ && now == seen_ && !seen_.empty()) return false;
  seen_ = now;
  Result<ipc::Client> c = ipc::Dial();
  if (c) {
    client_.emplace(std::move(*c));
  } else {
    client_.reset();
  }
  return client_.has_value();
}

bool FileChannel::Connected() {
  const std::lock_guard lock(mu_);
  if (!client_) reread();
  return client_.has_value();
}

Result<json::Value> FileChannel::post(std::string_view path, std::string_view body) {
  std::optional<ipc::Client> c;
  {
    const std::lock_guard lock(mu_);
    if (!client_) reread();
    c = client_;
  }
  if (!c) return Fail(Error("本机通道不可用"));
  Result<json::Value> r = c->Post(path, body);
  if (r) return r;
  {
    const std::lock_guard lock(mu_);
    // The request is retried only when a redial produced a client; otherwise the first error is
    // returned.
    if (!reread()) return r;
    c = client_;
  }
  return c->Post(path, body);
}

std::string FileChannel::Command() {
  Result<json::Value> v = post("/command", "");
  if (!v || !v->is_object()) return {};
  return json::loose::Str(v->as_object(), "command");
}

void FileChannel::State(bool locked, const std::string& via, const std::string& message) {
  json::Object o;
  o["locked"] = locked;
  o["via"] = via;
  o["message"] = message;
  (void)post("/state", json::Write(o));  // a lost report is corrected by the service's own checks
}

json::Value FileChannel::Stats() {
  Result<json::Value> v = post("/stats", "");
  // Any reply other than null or an object becomes an empty object.
  if (!v || !(v->is_null() || v->is_object())) return json::Object();
  return *v;
}

}  // namespace ov::lockscreen

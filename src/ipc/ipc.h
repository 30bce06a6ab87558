// The loopback channel between the service and the lock-screen process: an HTTP channel on
// 127.0.0.1, published with a fresh token in the data directory's ipc.json at every service start.
// The service side (Handler) holds the one pending command and answers the lock-screen process's
// state reports and requests; the lock-screen side (Client) reads ipc.json and asks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"

namespace ov::ipc {

// ipc.json: {"port": ..., "token": "..."}.
struct Info {
  int port = 0;
  std::string token;
};

// The data directory joined with ipc.json.
std::string InfoPath();
// 16 random bytes as 32 lower-case hex characters.
std::string NewToken();
// Writes ipc.json (mode 0600, in place).
Result<void> WriteInfo(int port, const std::string& token);
// Reads ipc.json; "ipc 信息不完整" unless the port is above 0 and the token is not empty.
Result<Info> ReadInfo();

// Whether the presented token equals the channel's: the length first, then every byte in constant time.
bool TokenMatches(std::string_view presented, std::string_view token);

// One request as the routes see it (the token was checked before the body was read).
struct Request {
  std::string path;
  std::string body;  // at most kBodyLimit bytes: longer bodies are refused before a route runs
};
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The largest request body the channel reads; a longer one is answered 413 without running a route.
inline constexpr std::size_t kBodyLimit = 64 * 1024;
// The part of a /state or /verify body that is decoded.
inline constexpr std::size_t kRouteBodyBytes = 4096;

class Server;

// The service side. The hooks are set before Listen and not changed afterwards; they run on the
// channel's threads for blocking work, one request each. Any thread may set or take the command.
class Handler {
 public:
  Handler();
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  std::function<void(bool locked, const std::string& via, const std::string& message)> OnState;
  std::function<bool(const std::string& code)> OnVerify;
  std::function<Result<std::string>()> OnRequestCode;
  std::function<json::Value()> OnStats;

  // Replaces the pending command ("lock:manual", "unlock").
  void SetCommand(std::string command);
  // The pending command, which becomes "".
  std::string TakeCommand();

  // Opens the channel on 127.0.0.1 port 0 with this token; returns the port. The server runs on a
  // thread of its own until the handler is destroyed.
  Result<int> Listen(const std::string& token);

  // The answer of a route whose token was accepted (every method; the path decides).
  Answer Route(const Request& request);

 private:
  Mutex mu_;
  std::string command_ OV_GUARDED_BY(mu_);
  std::unique_ptr<Server> server_;  // set by Listen, before any request can come
};

// The lock-screen side: every request is a POST with the token and a time-out of 3 s.
class Client {
 public:
  explicit Client(ipc::Info info) : info_(std::move(info)) {}

  // Reports the lock state; the outcome is not looked at.
  void State(bool locked, const std::string& via, const std::string& message) const;
  // Fetches and clears the pending command; "" on any failure.
  std::string Command() const;
  // The figures; an empty object on a failure, null when the service holds none.
  json::Value Stats() const;

  const ipc::Info& Info() const { return info_; }
  // One request; the decoded JSON answer or the failure.
  Result<json::Value> Post(std::string_view path, std::string_view body) const;

 private:
  ipc::Info info_;  // qualified: Info() names the accessor inside the class
};

// Reads ipc.json and returns a client for it.
Result<Client> Dial();

}  // namespace ov::ipc

// The channel's HTTP/1.1 server on Asio/Beast, behind a small interface: one listener on 127.0.0.1
// port 0, one network thread, the token checked on the request header before any body is read. The
// routes run on an executor for blocking work (their hooks reach the lock control, which sends through
// the center link), never on the network thread, so one slow hook holds up no other request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "ipc/ipc.h"

namespace ov::ipc {

struct ServeOptions {
  std::function<bool(std::string_view token)> authorize;  // the X-Token header
  std::function<Answer(const Request&)> route;
  std::size_t blockingThreads = 4;  // the bound of the executor that runs the routes
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(ServeOptions opts);
  // Stops serving, then waits for the routes that run (and drops those still waiting).
  virtual ~Server() = default;
  virtual int Port() const = 0;
};

}  // namespace ov::ipc

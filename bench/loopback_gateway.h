// The client gateway as the benchmarks run it: on 127.0.0.1 with a port of the system's choice, a
// given pool of serving threads, no firewall rule; the benchmark ends when it cannot start.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientgw/gateway.h"

namespace ov::bench {

inline std::shared_ptr<clientgw::Running> StartLoopbackGateway(const std::string& dataDir, const std::string& fileDir,
                                                               int pool,
                                                               std::function<void(const clientgw::Snap&)> onSnap = {}) {
  clientgw::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = dataDir;
  o.FileDir = fileDir;
  o.threads = pool;
  o.OnSnap = onSnap ? std::move(onSnap) : [](const clientgw::Snap&) {};
  o.netsh = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  auto gw = clientgw::Start(o);
  if (!gw) {
    std::fprintf(stderr, "gateway: %s\n", gw.error().Message().c_str());
    std::exit(1);
  }
  return *gw;
}

}  // namespace ov::bench

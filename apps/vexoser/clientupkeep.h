// The client half of the link's upkeep in this build: the client program's staging and landing and
// the task-file cache of the process (clientpkg), and what the gateway serves of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "clientgw/gateway.h"
#include "link/link.h"

namespace ov::cli {

class ClientUpkeep : public link::Upkeep {
 public:
  void SetClientEventHook(link::EventHook hook) override;
  void EnsureClient(const std::optional<json::Value>& clientPkg) override;
  void SyncTaskLand(const std::optional<json::Value>& clientPkg) override;
  void EnsureFiles(const std::vector<link::TaskFile>& files) override;
  std::string ClientLocalVersion() override;
  json::Object ClientStatus() override;
};

// The gateway's file folder (the task folder in force) and its /api/zovurer package (the staged
// client program and its version).
void WireClientFiles(clientgw::Options& o);

}  // namespace ov::cli

/*
 * Implements the link's upkeep interface by forwarding each call to the clientpkg functions, and
 * points the gateway's file callbacks at the same package state. EnsureFiles copies each
 * link::TaskFile field by field into a clientpkg::TaskFile before the call.
 */
#include "vexoser/clientupkeep.h"

#include <utility>

#include "clientpkg/clientpkg.h"

namespace ov::cli {

void ClientUpkeep::SetClientEventHook(link::EventHook hook) { clientpkg::SetEventHook(std::move(hook)); }

void ClientUpkeep::EnsureClient(const std::optional<json::Value>& clientPkg) { clientpkg::Ensure(clientPkg); }

void ClientUpkeep::SyncTaskLand(const std::optional<json::Value>& clientPkg) { clientpkg::SyncTaskLand(clientPkg); }

void ClientUpkeep::EnsureFiles(const std::vector<link::TaskFile>& files) {
  std::vector<clientpkg::TaskFile> list;
  list.reserve(files.size());
  for (const link::TaskFile& f : files) {
    list.push_back(clientpkg::TaskFile{f.url, f.urls, f.sha, f.size, f.pack, f.entry, f.kind});
  }
  clientpkg::EnsureFiles(list);
}

std::string ClientUpkeep::ClientLocalVersion() { return clientpkg::LocalVersion(); }

// When clientpkg has no status, the result is an empty JSON object rather than an error.
json::Object ClientUpkeep::ClientStatus() {
  const std::optional<clientpkg::LandInfo> s = clientpkg::Status();
  return s ? s->ToJSON() : json::Object();
}

void WireClientFiles(clientgw::Options& o) {
  o.FileDirFn = [] { return clientpkg::TaskDir(); };
  // Reads the file and version at each call, so the gateway serves whatever is staged at that
  // moment.
  o.ZeDeravo = [] { return std::pair<std::string, std::string>(clientpkg::LocalFile(), clientpkg::LocalVersion()); };
}

}  // namespace ov::cli

// The center's raw commands for the café's client PCs: client.power (Wake-on-LAN sent by the agent
// itself, or reboot, shutdown and remote start queued at the client gateway) and client.proc_query.
// Every handled item is answered with report.client_cmd, best effort.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "bridges/bridges.h"
#include "clientgw/clientgw.h"

namespace ov::clientcmd {

struct ClientCmdDeps {
  std::reference_wrapper<Clock> clock = Clock::Real();
  // Sends the wake packets for a MAC text; the number of datagrams sent. Empty: wol::Send.
  std::function<Result<int>(std::string_view mac)> wake;
  // Held on a command's identifier from before it is queued until its receipt's send has returned, so
  // that the client PC's answer follows the receipt; must outlive the call. Null: no order kept.
  bridges::CmdReceiptOrder* receipts = nullptr;
};

// The items of client.power, one after another, each answered by one report.client_cmd through send.
void HandleClientPower(const bridges::SendFn& send, const json::Object& message, const clientgw::GatewayGetter& gateway,
                       const ClientCmdDeps& deps = {});
// client.proc_query: queued at the gateway (answered later by the client PC), or answered failed now.
void HandleProcQuery(const bridges::SendFn& send, const json::Object& message, const clientgw::GatewayGetter& gateway,
                     const ClientCmdDeps& deps = {});

}  // namespace ov::clientcmd

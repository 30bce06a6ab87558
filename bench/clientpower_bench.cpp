// One client.power message of 300 items (wake, reboot and remote_start mixed) through an injected
// sender and gateway: the whole handling time, and the number of Send calls (one per item).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "clientcmd/clientcmd.h"
#include "logx/logx.h"

namespace {

class CountingGateway : public ov::clientgw::Gateway {
 public:
  bool PushCmd(const std::string&, std::int64_t, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::vector<std::string>&) override {
    return true;
  }
};

ov::json::Object powerMessage(int items) {
  ov::json::Array list;
  const char* actions[] = {"wake", "reboot", "remote_start"};
  for (int i = 0; i < items; ++i) {
    ov::json::Object item;
    item["id"] = i + 1;
    item["mac"] = fmt::format("aa:bb:cc:dd:{:02x}:{:02x}", i / 256, i % 256);
    item["action"] = actions[i % 3];
    item["hostname"] = fmt::format("pc-{:03d}", i);
    item["peer_id"] = "123456789";
    item["pkg_urls"] = ov::json::Array{"https://dl.test/p.zip"};
    list.emplace_back(std::move(item));
  }
  ov::json::Object msg;
  msg["type"] = "client.power";
  msg["items"] = std::move(list);
  return msg;
}

void BM_ClientPower300(benchmark::State& state) {
  const ov::json::Object msg = powerMessage(300);
  auto gw = std::make_shared<CountingGateway>();
  const ov::clientgw::GatewayGetter getter = [gw] { return gw; };
  std::atomic<std::int64_t> sends{0};
  const ov::bridges::SendFn send = [&](const std::string&, ov::json::Object) -> ov::Result<void> {
    sends.fetch_add(1, std::memory_order_relaxed);
    return {};
  };
  ov::clientcmd::ClientCmdDeps deps;
  deps.wake = [](std::string_view) -> ov::Result<int> { return 4; };
  std::int64_t rounds = 0;
  for (auto _ : state) {
    ov::clientcmd::HandleClientPower(send, msg, getter, deps);
    ++rounds;
  }
  state.counters["sends_per_message"] = static_cast<double>(sends.load()) / static_cast<double>(rounds);
}
BENCHMARK(BM_ClientPower300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The per-item log line goes to a log file in a folder of its own, as in the service (no echo).
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovbench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  ::setenv("OV_AGENT_DATA_DIR", dir.c_str(), 1);
  if (ov::logx::Init(false)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

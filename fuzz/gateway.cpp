// The client gateway's routes as the client PCs reach them: each input is one HTTP request (in the
// form of fuzz::RequestOf: method, target with its query, header lines, body; or "RAW\n" and the
// bytes) sent over 127.0.0.1 to the real gateway, started once per process with every policy view
// set, a cached file and folder, both packages and a queued command for one PC, and a seat map behind
// the access code 123456 (its ticket key from a fixed secret, the address allow-list holding
// 127.0.0.1). The token is added unless the header lines bring their own X-LY-Token. Every record a
// sink receives is written out as the bridges would. The gateway's clock is a fake one that moves on
// by six minutes per input, so a failure limit reached by one input has passed for the next.
#include "clientgw/gateway.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "fuzz.h"

namespace json = ov::json;
namespace gw = ov::clientgw;

namespace {

constexpr std::string_view kToken = "fuzz-token";
constexpr std::string_view kMac = "AA-BB-CC-DD-EE-FF";
constexpr std::string_view kFileSha = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kFolderSha = "0000000000000000000000000000000000000000000000000000000000000002";

json::Value Policy(std::string_view text) {
  ov::Result<json::Value> v = json::Parse(text);
  ov::fuzz::Check(v.has_value(), "the fixed policy view parses");
  return *v;
}

gw::Options Options() {
  const std::string dir = ov::fuzz::Sandbox() + "/gateway";
  const std::string files = dir + "/clfiles";
  std::error_code ec;
  std::filesystem::create_directories(files + "/" + std::string(kFolderSha) + "/sub", ec);
  std::filesystem::create_directories(dir + "/data", ec);
  ov::fuzz::WriteFile(files + "/" + std::string(kFileSha), "cached file");
  ov::fuzz::WriteFile(files + "/" + std::string(kFolderSha) + "/sub/a.txt", "in the pack");
  ov::fuzz::WriteFile(dir + "/client.exe", "MZ client package");

  gw::Options o;
  o.CafeID = 7;
  o.Listen = "127.0.0.1:0";
  o.Token = std::string(kToken);
  o.DataDir = dir + "/data";
  o.FileDir = files;
  o.threads = 2;
  o.bodyLimit = 1u << 20;
  o.bodyTimeout = std::chrono::milliseconds(400);
  o.headerTimeout = std::chrono::milliseconds(400);
  o.netsh = [](const std::vector<std::string>&) { return ov::Result<void>{}; };
  o.Metrics = [] { return Policy(R"({"interval": 30})"); };
  o.Rules = [] {
    return Policy(R"({"rev": "r1", "rules": [{"id": 1, "name": "n", "type": "proc", "targets": ["x.exe"]}]})");
  };
  o.Tasks = [] {
    return Policy(R"([{"kind": "exe", "sha": "0000000000000000000000000000000000000000000000000000000000000001",
                       "url": "http://127.0.0.1/t.exe", "size": 11, "entry": "t.exe"}])");
  };
  o.Wallpapers = [] { return Policy(R"([{"id": 3, "rev": 1, "sha": "ab", "url": "http://127.0.0.1/w.jpg"}])"); };
  // One shared value for the process, as the policy bridge hands out one per policy.
  o.Seatmap = [settings = std::make_shared<const json::Value>(Policy(
                   R"({"rev": 3, "layout": {"w": 800, "h": 600.5, "seats": [{"mac": "AA-BB-CC-DD-EE-FF", "x": 1e3}]},
                      "assets": [{"sha": "0000000000000000000000000000000000000000000000000000000000000001", "kind": "bg",
                                  "ext": "png", "size": 11, "url": "http://127.0.0.1/bg.png"}],
                      "gameDict": {"game": "The Game"},
                      "access": {"enabled": true, "code": "123456", "rev": 3, "secret": "00112233445566778899aabbccddeeff",
                                 "ipMode": "whitelist", "allowIps": ["127.0.0.1", "::1"]}})"))] { return settings; };
  o.SuperRules = [] { return Policy(R"(["AA:BB:CC:DD:EE:FF"])"); };
  o.OnSnap = [](const gw::Snap& s) {
    (void)json::Write(s.payload);
    if (s.tempdrv) (void)json::Write(*s.tempdrv);
  };
  o.OnEvt = [](const gw::EvtBatch& b) {
    for (const auto& e : b.events) (void)json::Write(e.ToJSON());
  };
  o.OnRslt = [](const gw::Rslt&) {};
  o.OnCmdRslt = [](const gw::CmdRslt& r) {
    if (r.data) (void)json::Write(*r.data);
  };
  o.OnWallpaperRslt = [](const gw::WallpaperRslt&) {};
  o.ZeDeravo = [dir] { return std::pair<std::string, std::string>(dir + "/client.exe", "1.2.3"); };
  o.RemotePkg = [] { return std::pair<std::string, std::string>(); };
  return o;
}

ov::FakeClock& GatewayClock() {
  static ov::FakeClock* clock = new ov::FakeClock();  // the gateway's, for the whole process
  return *clock;
}

gw::Running& Gateway() {
  static std::shared_ptr<gw::Running> running = [] {
    gw::Options o = Options();
    o.clock = &GatewayClock();
    ov::Result<std::shared_ptr<gw::Running>> r = gw::Start(std::move(o));
    ov::fuzz::Check(r.has_value(), "the gateway starts");
    return *r;
  }();
  return *running;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gw::Running& gateway = Gateway();
  GatewayClock().Advance(std::chrono::minutes(6));
  (void)gateway.PushCmd(std::string(kMac), 9, "wallpaper", "", "", "", {"http://127.0.0.1/w.jpg"});
  const std::string_view input = ov::fuzz::Bytes(data, size);
  std::string headers;
  if (input.find("X-LY-Token") == std::string_view::npos) headers = "X-LY-Token: " + std::string(kToken) + "\r\n";
  (void)ov::fuzz::LoopbackExchange(gateway.Port(), ov::fuzz::RequestOf(input, headers));
  return 0;
}

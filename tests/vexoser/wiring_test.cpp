#include "vexoser/wiring.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "logx/logx.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"

namespace ov::cli {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// The report carries the remote-desktop password to the center by design: a full report of this
// machine with a known password, through the link's upkeep and the other two collectors, writes
// neither the password nor any member of the report to the log.
TEST(WiringReport, AFullReportWithTheRemoteDesktopPasswordNeverReachesTheLog) {
  TempDir dir;
  const ScopedEnv data("OV_AGENT_DATA_DIR", dir.Join("data")), platform("OV_PLATFORM_DIR", dir.Join("platform"));
  logx::detail::ResetForTests();
  ASSERT_EQ(logx::Init(false), std::nullopt);
  static constexpr std::string_view kPassword = "Pw-7731-known";

  collect::Backends b = ReportBackends();
  b.remoteDesktop = [] {
    json::Object o = collect::EmptyRemoteDesktop();
    o["id"] = "123456789";
    o["pwd"] = kPassword;
    return std::optional<json::Object>(o);
  };
  std::shared_ptr<link::Upkeep> upkeep = BuiltUpkeep(b);
  upkeep->Warmup();
  const json::Object payload = upkeep->Sample("2.0");
  EXPECT_EQ(json::loose::Str(payload.at("viruri").as_object(), "pwd"), kPassword);
  EXPECT_FALSE(json::loose::Str(payload, "hostname").empty());
  EXPECT_TRUE(payload.at("mem_total_gb").is_int64());

  const json::Object now = BuiltTaskWorkers().makeCollector("https://127.0.0.1:8443/x")();
  EXPECT_TRUE(now.contains("cpu_usage") && now.contains("ip"));
  const json::Object stats = BuiltComponents().makeStatsSampler("https://127.0.0.1:8443/x")();
  EXPECT_TRUE(stats.contains("nic_speed") && stats.contains("uptime_sec"));

  const std::string log = testutil::LogText();
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  EXPECT_EQ(log.find("mem_total_gb"), std::string::npos) << log;
  EXPECT_EQ(log.find("uptime_sec"), std::string::npos) << log;
  logx::Close();
  logx::detail::ResetForTests();
}

TEST(Wiring, GatewayOptionsComeFromTheStartAndTheBridge) {
  testutil::TempDir data;
  testutil::ScopedEnv dataDir("OV_AGENT_DATA_DIR", data.Path());
  FakeClock clock;
  auto bridge = std::make_shared<bridges::ClgwBridge>(clock);
  bridge->SetCfg(json::Parse(R"({"token":"t","tasks":[{"id":1}],"super":[{"vendor":"v"}],
                                 "detect":{"rules":[{"id":2}]},"metrics":{"interval":5}})")
                     .value());
  {
    testutil::ScopedEnv listen("OV_GATEWAY_LISTEN", std::nullopt);
    const clientgw::Options o = GatewayOptions({7, "t", bridge});
    EXPECT_EQ(o.Listen, "");  // the gateway's own default
    EXPECT_EQ(o.CafeID, 7);
    EXPECT_EQ(o.Token, "t");
    EXPECT_EQ(o.DataDir, data.Path());
    ASSERT_TRUE(o.Tasks && o.SuperRules && o.Rules && o.Metrics && o.OnSnap && o.OnCmdRslt);
    EXPECT_EQ(json::Write(o.Tasks()), R"([{"id":1}])");
    EXPECT_EQ(json::Write(o.SuperRules()), R"([{"vendor":"v"}])");
    EXPECT_EQ(json::Write(o.Rules()), R"([{"id":2}])");
    // The task folder and the staged client program of the process: nothing known or staged yet.
    ASSERT_TRUE(o.FileDirFn && o.ZeDeravo);
    EXPECT_EQ(o.FileDirFn(), data.Path() + "/clfiles");
    EXPECT_EQ(o.ZeDeravo(), (std::pair<std::string, std::string>{}));
  }
  testutil::ScopedEnv listen("OV_GATEWAY_LISTEN", "127.0.0.1:18444");
  EXPECT_EQ(GatewayOptions({7, "t", bridge}).Listen, "127.0.0.1:18444");
}

// The report's remote-desktop member is the program's status, with the installed package's version
// in place of the status's own; without a status it is left to the report's empty object.
TEST(Wiring, RemoteDesktopStatusAndTheCachedPackage) {
  TempDir dir;
  const ScopedEnv pd("ProgramData", dir.Path()), pdUpper("PROGRAMDATA", std::nullopt);
  const ScopedEnv platform("OV_PLATFORM_DIR", dir.Join("platform"));
  const ScopedEnv app("APPDATA", std::nullopt), local("LOCALAPPDATA", std::nullopt);
  const collect::Backends b = ReportBackends();
  ASSERT_TRUE(b.remoteDesktop);
  EXPECT_FALSE(b.remoteDesktop());

  files::MkdirAll(dir.Join("lydesk/pkg"), 0755).value();
  testutil::WriteAll(dir.Join("lydesk/status.json"), R"({"id":"42","version":"1.2.0","pkg_version":"1.1"})");
  EXPECT_EQ(json::loose::Str(*b.remoteDesktop(), "pkg_version"), "1.1");
  testutil::WriteAll(dir.Join("lydesk/installed.json"), R"({"version":"1.2.0-r2","sha256":"ab"})");
  const std::optional<json::Object> status = b.remoteDesktop();
  ASSERT_TRUE(status);
  EXPECT_EQ(json::loose::Str(*status, "pkg_version"), "1.2.0-r2");
  EXPECT_EQ(json::loose::Str(*status, "id"), "42");
  EXPECT_TRUE(status->at("online").as_bool());

  // The gateway serves the newest cached package with its version.
  const ScopedEnv data("OV_AGENT_DATA_DIR", dir.Join("data"));
  const clientgw::Options o = GatewayOptions({7, "t", nullptr});
  ASSERT_TRUE(o.RemotePkg);
  using Served = std::pair<std::string, std::string>;
  EXPECT_EQ(o.RemotePkg(), Served());
  testutil::WriteAll(dir.Join("lydesk/pkg/vexo-remote-1.2.0.exe"), "MZ");
  testutil::WriteAll(dir.Join("lydesk/pkg/vexo-remote-1.10.0.exe"), "MZ");
  EXPECT_EQ(o.RemotePkg(), Served(dir.Join("lydesk/pkg/vexo-remote-1.2.0.exe"), "1.2.0"));
}

// The remote-access watcher as the main loop's part: the section's `rules` list becomes the watcher's
// rules, a section without one clears them, and the sink and the period reach the watcher.
TEST(Wiring, RemoteWatcherPartTakesTheRulesListOfTheSection) {
  FakeClock clock;
  remotewatch::Sources s;
  s.clock = &clock;
  s.selfDir = "C:\\ProgramData\\lydesk";
  s.processes = []() -> Result<std::vector<platform::process::Entry>> {
    return std::vector<platform::process::Entry>{{7, "tool.exe"}};
  };
  s.tcpTable = [](const std::vector<std::uint32_t>&) -> Result<std::vector<platform::tcptable::Row>> {
    platform::tcptable::Row row;  // a row of the table only: nothing is sent anywhere
    row.state = platform::tcptable::State::Established;
    row.remoteAddr = {203, 0, 113, 5};
    row.remotePort = 443;
    row.localPort = 50100;
    row.owningPid = 7;
    return std::vector<platform::tcptable::Row>{row};
  };
  s.sessions = []() -> Result<std::vector<platform::terminal::SessionInfo>> {
    return std::vector<platform::terminal::SessionInfo>{};
  };
  s.exePath = [](std::uint32_t) -> Result<std::string> { return std::string("C:\\tools\\tool.exe"); };
  const auto watcher = std::make_shared<remotewatch::Watcher>(s);
  const std::shared_ptr<runloop::RemoteWatcher> part = MakeRemoteWatcherPart(watcher);
  std::vector<std::string> seen;
  part->SetOnEvent([&](const std::vector<remotewatch::Event>& events) -> Result<void> {
    for (const remotewatch::Event& e : events) seen.push_back(e.tool + " " + e.peerIp);
    return {};
  });

  EXPECT_TRUE(part->SetRules(json::Parse(R"({"rules":[{"name":"T","procs":["TOOL.exe"]}],"interval":0})").value()));
  watcher->ScanOnce();
  EXPECT_EQ(seen, std::vector<std::string>{"T 203.0.113.5"});

  seen.clear();
  EXPECT_TRUE(part->SetRules(json::Parse(R"({"interval":20})").value()));
  watcher->ScanOnce();
  EXPECT_TRUE(seen.empty());

  part->SetInterval(std::chrono::seconds(20));
  EXPECT_EQ(watcher->Interval(), 20);
}

}  // namespace
}  // namespace ov::cli

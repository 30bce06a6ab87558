// The client program's section and files on the server: the policy's client_pkg section (first part)
// decoded with its helpers; a task pack's ".ok" manifest (second part) in the cache, checked by a
// pass of the task-file cache whose downloads all fail; and a foreign zovurer.ini (third part) in the
// landing folder when a staged program is landed there.
#include "clientpkg/clientpkg.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/ossl.h"
#include "download/transport.h"
#include "fuzz.h"
#include "platform/drives.h"

namespace cp = ov::clientpkg;
namespace json = ov::json;

namespace {

constexpr std::string_view kPackSha = "00000000000000000000000000000000000000000000000000000000000000aa";
constexpr std::string_view kProgram = "MZ the client program";

// Every download fails at once.
class NoNetwork final : public ov::download::Transport {
 public:
  ov::Result<ov::download::Head> Get(const ov::Context&, std::string_view, const ov::download::GetOptions&,
                                     const ov::download::OnHead&, const ov::download::OnChunk&) override {
    return std::unexpected(ov::Error("Get \"http://127.0.0.1\": no network here"));
  }
};

struct Machine {
  std::string data = ov::fuzz::Sandbox() + "/cpdata";
  std::string landing = ov::fuzz::Sandbox() + "/landing";
  ov::FakeClock clock;
  NoNetwork network;
  std::shared_ptr<cp::Keeper> keeper;

  Machine() {
    std::error_code ec;
    std::filesystem::create_directories(data + "/zovurer", ec);
    std::filesystem::create_directories(landing, ec);
    cp::Deps deps;
    deps.clock = &clock;
    deps.transport = &network;
    deps.dataDir = [this] { return data; };
    deps.diskless = [](std::chrono::nanoseconds) { return cp::DisklessView{}; };
    deps.systemDrive = [] { return std::string("C:"); };
    deps.primaryIP = [] { return std::string("127.0.0.1"); };
    deps.messageBox = [](const std::string&, const std::string&, std::chrono::seconds) {};
    deps.settings.retryPause = std::chrono::seconds(0);  // a pause would wait on the fake clock
    keeper = cp::Keeper::New(std::move(deps));
  }
};

Machine& TheMachine() {
  static Machine* m = new Machine();  // its background tasks may outlive a run
  return *m;
}

void Section(std::string_view text) {
  ov::Result<json::Value> v = json::Parse(text);
  if (!v) return;
  ov::Result<std::optional<cp::Pkg>> pkg = cp::ParsePkg(std::optional<json::Value>(*v));
  if (!pkg || !*pkg) return;
  const cp::Pkg& p = **pkg;
  (void)cp::Actionable(p);
  (void)cp::ExeTail(p);
  (void)cp::FileName(p.version);
  (void)cp::FetchTimeout(p.size, cp::Settings{});
  ov::fuzz::Check(cp::CmpVer(p.version, p.version) == 0, "a version equals itself");
  ov::fuzz::Check(cp::CmpVer(p.version, "1.0") == -cp::CmpVer("1.0", p.version), "the version order is symmetric");
  (void)TheMachine().keeper->ResolveLanding(p);
}

void Manifest(Machine& m, std::string_view manifest) {
  const std::string folder = m.keeper->TaskDir();
  const std::string pack = ov::platform::drives::HostPath(folder) + "/" + std::string(kPackSha);
  std::error_code ec;
  std::filesystem::remove_all(pack, ec);
  std::filesystem::create_directories(pack + "/sub", ec);
  ov::fuzz::WriteFile(pack + "/game.exe", "MZ");
  ov::fuzz::WriteFile(pack + "/sub/data.bin", "12345");
  ov::fuzz::WriteFile(pack + "/.ok", manifest);
  cp::TaskFile f;
  f.url = "http://127.0.0.1/pack.zip";
  f.sha = std::string(kPackSha);
  f.pack = "zip";
  f.entry = "game.exe";
  m.keeper->EnsureFiles({f});
}

void Landing(Machine& m, std::string_view ini) {
  cp::Pkg p;
  p.version = "1.0." + std::to_string(ini.size() % 7);
  p.url = "http://127.0.0.1/zovurer.exe";
  p.sha256 = ov::ossl::Sha256Hex(kProgram);
  p.size = static_cast<std::int64_t>(kProgram.size());
  p.landing = ov::platform::drives::WindowsPath(m.landing);
  ov::fuzz::WriteFile(m.data + "/zovurer/" + cp::FileName(p.version), kProgram);
  ov::fuzz::WriteFile(m.landing + "/zovurer.ini", ini);
  m.keeper->Ensure(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 3);
  Machine& m = TheMachine();
  Section(parts[0]);
  m.clock.Advance(std::chrono::hours(1));  // past every back-off and pass limit
  Manifest(m, parts[1]);
  Landing(m, parts[2]);
  ov::fuzz::Check(m.keeper->WaitIdle(std::chrono::seconds(5)), "the keeper's background tasks end");
  return 0;
}

// The detector's rules: the `detect` section of the center's policy (and a single rule) decoded, the
// rule set applied to a watcher that looks at nothing real, and the path and drive-letter helpers
// over the rules' texts.
#include "detector/detector.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz.h"

namespace json = ov::json;
namespace detector = ov::detector;

namespace {

// A system with no processes, no paths, no drives and no folder watches.
detector::System Nothing() {
  detector::System sys;
  sys.processes = [] { return ov::Result<std::vector<ov::platform::process::Entry>>{}; };
  sys.exists = [](const std::string&) { return false; };
  sys.newNotifier = [] {
    return ov::Result<std::unique_ptr<ov::platform::fswatch::Notifier>>(
        std::unexpected(ov::Error("no folder watches here")));
  };
  sys.drives = [] { return ov::Result<std::vector<detector::DriveEntry>>{}; };
  sys.rootNames = [](const std::string&) { return ov::Result<std::vector<std::string>>{}; };
  sys.space = [](char) { return ov::Result<ov::platform::drives::Space>(std::unexpected(ov::Error("none"))); };
  sys.systemRoot = [] { return std::string("C:\\Windows"); };
  return sys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ov::Result<json::Value> v = json::Parse(ov::fuzz::Bytes(data, size));
  if (!v) return 0;
  detector::Rule rule;
  if (detector::FromJSON(*v, rule)) (void)json::Write(rule.ToJSON());
  detector::PolicyCfg cfg;
  if (!detector::FromJSON(*v, cfg)) return 0;
  for (const detector::Rule& r : cfg.rules) {
    (void)json::Write(r.ToJSON());
    for (const std::string& t : r.targets) (void)detector::CleanWindowsPath(t);
    (void)detector::DiskLetters(r.excludes);
    (void)detector::DiskLetters(r.targets);
  }
  static ov::FakeClock clock;
  detector::System sys = Nothing();
  sys.clock = &clock;
  detector::Watcher watcher(std::move(sys));
  watcher.OnEvent = [](const std::vector<detector::Event>& events) {
    for (const detector::Event& e : events) (void)json::Write(e.ToJSON());
    return ov::Result<void>{};
  };
  (void)watcher.SetRulesJSON(*v);
  watcher.ScanOnce();
  watcher.SyncDirWatchers();
  watcher.DiskScan();
  (void)watcher.EffectiveDiskIv();
  return 0;
}

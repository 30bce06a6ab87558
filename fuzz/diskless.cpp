// The diskless detection: the `diskless` section of the center's policy decoded and applied, then the
// match over evidence read from the input (one candidate a line: kind, text, label, version, install
// date, folder and program, separated by tabs), and the version, date and program-path helpers over
// every field.
#include "diskless/diskless.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz.h"

namespace json = ov::json;
namespace diskless = ov::diskless;

namespace {

std::vector<std::string_view> Fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

std::vector<diskless::Candidate> Candidates(std::string_view text) {
  std::vector<diskless::Candidate> out;
  for (std::string_view line : Fields(text, '\n')) {
    std::vector<std::string_view> f = Fields(line, '\t');
    f.resize(7);
    out.push_back(diskless::Candidate{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                                      std::string(f[4]), std::string(f[5]), std::string(f[6])});
  }
  return out;
}

void Helpers(std::string_view s) {
  (void)diskless::CleanVersion(s);
  (void)diskless::IsPlaceholderVersion(s);
  (void)diskless::NormalizeDate(s, 2026);
  (void)diskless::ExePathIn(s);
  (void)diskless::FirstExe(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 2);
  static ov::FakeClock clock;
  diskless::Sources src;
  src.clock = &clock;
  src.fileVersion = [](std::string_view path) { return std::string(path.substr(0, 16)); };
  diskless::Detection detection(std::move(src));
  if (ov::Result<json::Value> v = json::Parse(parts[0])) {
    diskless::PolicyCfg cfg;
    if (diskless::FromJSON(*v, cfg)) {
      for (const diskless::Rule& r : cfg.rules) {
        for (const std::string& k : r.keywords) Helpers(k);
      }
    }
    (void)detection.SetRulesJSON(*v);
    (void)detection.GamePaths();
  }
  const std::vector<diskless::Candidate> candidates = Candidates(parts[1]);
  std::string previous;
  for (const diskless::Candidate& c : candidates) {
    for (const std::string* s : {&c.text, &c.label, &c.version, &c.installDate, &c.dir, &c.exe}) Helpers(*s);
    (void)diskless::CompareVersions(c.version, previous);
    previous = c.version;
  }
  (void)json::Write(detection.Match(candidates).ToJSON());
  return 0;
}

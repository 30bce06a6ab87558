// The seat map's data answer next to a reference model written straight from its definition: the
// snapshots kept per MAC, the rows sorted by host name, the games counted and ranked, the whole object
// written through the free-JSON writer (keys sorted). The table of fixtures runs scripts of snapshots,
// clock steps and settings changes and compares the two answers byte for byte at every check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "clientgw/seatmap.h"

namespace ov::clientgw {
namespace {

using namespace std::chrono_literals;

json::Value parse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string body(Seatmap& m) { return *m.DataBody(); }

std::int64_t unixOf(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

// What the answer shows, computed from scratch at every call.
class Reference {
 public:
  void Post(const Snap& s, Clock::SteadyTime at) {
    if (s.mac.empty()) return;
    byMac_[std::string(gotext::CutBytesOnRune(s.mac, SnapTable::kTextLimit))] =
        Kept{kept(s.hostname), kept(s.playing), at, ++seq_};
  }

  std::string Body(const std::optional<SeatmapCfg>& cfg, std::chrono::seconds window, Clock::SteadyTime now,
                   std::int64_t nowUnix) const {
    std::vector<const Kept*> byPost;
    for (const auto& [mac, k] : byMac_) byPost.push_back(&k);
    std::sort(byPost.begin(), byPost.end(), [](const Kept* a, const Kept* b) { return a->seq < b->seq; });
    json::Object live;
    std::map<std::string, std::int64_t> counts;
    for (const Kept* k : byPost) {  // of several MACs with one name, the last posted stands
      if (k->host.empty()) continue;
      const bool online = now - k->ts < window;
      const std::string game = online ? shown(*k, cfg) : "";
      json::Object row{{"online", online}};
      if (!game.empty()) {
        row["playing"] = game;
        ++counts[game];
      }
      live[k->host] = std::move(row);
    }
    std::vector<std::pair<std::string, std::int64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    json::Array games;
    for (std::size_t i = 0; i < ranked.size() && i < 20; ++i) {
      games.push_back(json::Object{{"name", ranked[i].first}, {"count", ranked[i].second}});
    }
    json::Object answer{{"ts", nowUnix},
                        {"boot", BootTime()},
                        {"enabled", cfg && cfg->layout},
                        {"rev", cfg ? cfg->rev : 0},
                        {"live", std::move(live)},
                        {"games", std::move(games)}};
    if (!cfg) {
      answer["layout"] = nullptr;
    } else if (cfg->layout && RewriteLayout(*cfg->layout)) {
      answer["layout"] = *cfg->layout;
    }
    return RewriteLayout(answer).value_or("unwritable") + "\n";
  }

 private:
  struct Kept {
    std::string host, playing;
    Clock::SteadyTime ts;
    std::uint64_t seq = 0;
  };
  static std::string kept(std::string_view posted) {
    return std::string(
        gotext::TrimSpaceView(gotext::CutBytesOnRune(gotext::TrimSpaceView(posted), SnapTable::kTextLimit)));
  }
  static std::string shown(const Kept& k, const std::optional<SeatmapCfg>& cfg) {
    if (cfg) {
      const auto it = cfg->gameDict.find(normExe(k.playing));
      if (it != cfg->gameDict.end() && !it->second.empty()) return it->second;
    }
    return k.playing;
  }

  std::map<std::string, Kept> byMac_;
  std::uint64_t seq_ = 0;
};

// Where two answers part, with a little of both around it.
std::string firstDifference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(at) + ":\n got " + got.substr(from, 120) + "\nwant " + want.substr(from, 120);
}

// One fixture's run: a seat map and the reference fed the same snapshots under one fake clock.
class Script {
 public:
  Script(std::string name, std::string settings, std::string metrics) : name_(std::move(name)) {
    setSettings(std::move(settings));
    setMetrics(std::move(metrics));
    SeatmapDeps d;
    d.cafeId = 42;
    d.clock = &clock_;
    d.settings = [this] { return settings_; };
    d.metrics = [this] { return metrics_ ? *metrics_ : json::Value(); };
    map_ = std::make_unique<Seatmap>(std::move(d));
  }

  void post(std::string mac, std::string host, std::string playing) {
    Snap s;
    s.mac = std::move(mac);
    s.hostname = std::move(host);
    s.playing = std::move(playing);
    map_->RecordSnap(s);
    reference_.Post(s, clock_.Steady());
  }
  void advance(std::chrono::seconds d) { clock_.Advance(d); }
  // "-": no settings (a null member).
  void setSettings(std::string text) {
    settings_ = text == "-" ? nullptr : std::make_shared<const json::Value>(parse(text));
  }
  void setMetrics(std::string text) { metrics_ = text == "-" ? std::nullopt : std::optional<json::Value>(parse(text)); }

  void check() {
    ++checks_;
    const std::optional<SeatmapCfg> cfg = settings_ ? ReadSeatmapCfg(*settings_) : std::nullopt;
    const std::chrono::seconds window =
        metrics_ ? OnlineWindow([this] { return *metrics_; }) : OnlineWindow(std::function<json::Value()>());
    const std::string want = reference_.Body(cfg, window, clock_.Steady(), unixOf(clock_));
    const std::string got = body(*map_);
    if (got != want) ADD_FAILURE() << name_ << ", check " << checks_ << ": " << firstDifference(got, want);
  }

 private:
  std::string name_;
  FakeClock clock_;
  std::shared_ptr<const json::Value> settings_;
  std::optional<json::Value> metrics_;
  std::unique_ptr<Seatmap> map_;
  Reference reference_;
  int checks_ = 0;
};

constexpr std::string_view kSettings =
    R"({"rev":7,"layout":{"z":1,"bg":{"type":"builtin"},"components":[{"hostname":"A01","x":1.50,"y":2e1}]},)"
    R"("gameDict":{"league of legends":"英雄联盟","dota2":"","csgo":"CS:GO <经典>","game3":"三国 & \"杀\""}})";

// A café floor of n PCs: Chinese and Latin zones, a third without a game, games through the dictionary,
// as posted and in Chinese; posted over five minutes so that part of the floor is off line, then looked
// at as the clock moves on and a tenth of the PCs post again, some under a new name.
void floorOf(Script& s, int pcs) {
  static constexpr std::array<std::string_view, 6> kZones = {"A区", "B", "包间", "vip-", "Zone ", "b"};
  static constexpr std::array<std::string_view, 6> kPlaying = {
      "", "D:\\Games\\LOL\\League of Legends.EXE", "C:/Steam/csgo.exe", "", "原神", "D:\\g\\dota2.exe"};
  const auto host = [](int i) { return std::string(kZones[i % kZones.size()]) + std::to_string(i / 6 + 1); };
  const auto playing = [](int i) {
    const std::string_view p = kPlaying[i % kPlaying.size()];
    return i % 7 == 0 && !p.empty() ? "D:\\Games\\game" + std::to_string(i % 37) + ".exe" : std::string(p);
  };
  for (int i = 0; i < pcs; ++i) {
    s.post("MAC-" + std::to_string(i), host(i), playing(i));
    if (i % (pcs / 10) == 0) s.advance(30s);
  }
  s.check();
  s.advance(45s);
  s.check();
  for (int i = 0; i < pcs; i += 10) {
    s.post("MAC-" + std::to_string(i), i % 20 == 0 ? host(i) + "x" : host(i), playing(i + 1));
  }
  s.check();
  s.advance(119s);
  s.check();
  s.advance(1s);
  s.check();
}

struct Fixture {
  std::string name;
  std::string settings;  // "-": none
  std::string metrics;   // "-": no getter
  std::function<void(Script&)> run;
};

const Fixture kFixtures[] = {
    {"on line and off line", std::string(kSettings), R"({"interval":60})",
     [](Script& s) {
       s.post("m1", "A01", "D:\\Games\\LOL\\League of Legends.EXE");
       s.post("m2", "A02", " dota2.exe ");  // an empty display name: the text as posted
       s.post("m3", "A03", "");
       s.post("m4", "   ", "hidden");  // no host name: not shown, not counted
       s.check();
       s.advance(200s);
       s.post("m5", "B01", "csgo");
       s.check();
       s.advance(10s);  // m1 to m3 are 210 s old: off line
       s.check();
       s.post("m1", "A01", "LOL.exe");
       s.check();
       s.advance(210s);  // everything off line
       s.check();
     }},
    {"names that sort oddly", "{\"layout\":[]}", "-",
     [](Script& s) {
       const char* const names[] = {"a10", "A2", "a2", "Z", "_x", "~",    "PC-1", "PC 1",      "PC.1",  "PC",
                                    "PC0", "pc", "10", "9", "é",  "\x7f", "e",    "E\xcc\x81", "ＰＣ1", "pc\t2"};
       for (std::size_t i = 0; i < std::size(names); ++i) {
         s.post("m" + std::to_string(i), names[i], i % 2 ? "game" : "");
       }
       s.check();
       s.advance(60s);
       s.post("m3", "a1", "other");  // Z moves between the others
       s.post("m4", "Y", "");
       s.check();
     }},
    {"Chinese names", std::string(kSettings), R"({"interval":30})",
     [](Script& s) {
       s.post("m1", "收银台", "英雄联盟.exe");
       s.post("m2", "包间01", "D:\\Games\\LOL\\League of Legends.exe");
       s.post("m3", "包间02", "穿越火线");
       s.post("m4", "大厅-甲", "c:\\csgo.EXE");
       s.post("m5", "大厅-乙", "game3");
       s.check();
       s.advance(90s);
       s.post("m3", "包间02", "原神");
       s.check();
     }},
    {"escapes", std::string(kSettings), "-",
     [](Script& s) {
       s.post("m1", "<img src=x onerror=alert(1)>", "<script>");
       s.post("m2", "quote \" and \\ back", "a & b");
       s.post("m3", "tab\tnew\nline", "\x01\x1f");
       s.post("m4", "line\xe2\x80\xa8sep", "para\xe2\x80\xa9sep");
       s.post("m5", "bad \xff utf8", "bad \xc3");
       s.post("m6", "\xe4\xb8", "half a rune");
       s.check();
     }},
    {"shared names count every PC", std::string(kSettings), "-",
     [](Script& s) {
       s.post("m1", "PC01", "csgo");
       s.post("m2", " PC01", "csgo");
       s.post("m3", "PC01 ", "c:\\CSGO.exe");
       s.post("m4", "PC02", "");
       s.post("m5", "PC02", "");
       s.check();
     }},
    {"renamed and emptied names", std::string(kSettings), "-",
     [](Script& s) {
       s.post("m1", "A01", "csgo");
       s.post("m2", "A02", "dota2");
       s.post("m3", "A03", "");
       s.check();
       s.post("m1", "B01", "csgo");  // A01 goes, B01 comes
       s.post("m2", "", "dota2");    // A02 goes, its game is no longer counted
       s.check();
       s.post("m2", "A01", "dota2");  // the old name again, on another MAC
       s.post("m3", "A03", "csgo");
       s.check();
     }},
    {"twenty-five games", "{\"layout\":{}}", "-",
     [](Script& s) {
       for (int g = 0; g < 25; ++g) {
         for (int n = 0; n < (g % 3) + 1; ++n) {
           const std::string id = std::to_string(g) + "-" + std::to_string(n);
           s.post("mac" + id, "PC" + id, "game" + std::string(1, static_cast<char>('a' + g)));
         }
       }
       s.check();
       s.post("mac0-0", "PC0-0", "gamez");
       s.check();
     }},
    {"long texts", "{\"layout\":{}}", "-",
     [](Script& s) {
       std::string chinese;
       for (int i = 0; i < 100; ++i) chinese += "网吧";
       s.post(std::string(300, 'm'), std::string(300, 'h'), std::string(300, 'g'));
       s.post(std::string(300, 'm') + "x", "second", "");  // the same MAC once cut
       s.post("m2", chinese, chinese + ".exe");
       s.post("m3", "  \t" + std::string(300, 'b'), std::string(250, 'c') + std::string(10, ' ') + "d");
       s.check();
     }},
    {"settings change under the rows", std::string(kSettings), "-",
     [](Script& s) {
       s.post("m1", "A01", "League of Legends.exe");
       s.post("m2", "A02", "csgo");
       s.post("m3", "A03", "dota2");
       s.check();
       const std::string other = R"({"rev":8,"layout":{"z":2},"gameDict":{"csgo":"反恐精英","dota2":"刀塔"}})";
       s.setSettings(other);
       s.check();
       s.setSettings(other);  // the same again, as a new value
       s.check();
       s.setSettings(R"({"rev":9})");  // no layout: disabled, no dictionary
       s.check();
       s.setSettings("-");
       s.check();
       s.setSettings("null");
       s.check();
       s.setSettings(std::string(kSettings));
       s.setMetrics(R"({"interval":10})");
       s.advance(89s);
       s.check();
       s.advance(1s);
       s.check();
     }},
    {"no settings and no PCs", "-", "-", [](Script& s) { s.check(); }},
    {"1,000 PCs", std::string(kSettings), R"({"interval":30})", [](Script& s) { floorOf(s, 1000); }},
    {"5,000 PCs", std::string(kSettings), R"({"interval":30})", [](Script& s) { floorOf(s, 5000); }},
};

TEST(SeatmapAnswer, MatchesTheReferenceByteForByte) {
  for (const Fixture& f : kFixtures) {
    Script s(f.name, f.settings, f.metrics);
    f.run(s);
  }
}

}  // namespace
}  // namespace ov::clientgw

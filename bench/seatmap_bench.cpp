// The seat map's data answer with 1,000 live machines and a layout of about 200 KB, CPU time per answer:
//   DataRepeated     nothing changed since the last answer: the built answer is reused (only `ts` is
//                    written anew);
//   DataAfterSnap    one machine posted a snapshot since the last answer: the answer is built afresh,
//                    the settings and the layout's text are the ones already read;
//   DataNewSettings  every answer sees new settings with a new rev: they are read, and the layout is
//                    rewritten (keys sorted, numbers in Go's form);
//   PlainWrite       a baseline: the JSON writer over the same layout as it stands (no sorting), once;
//   SettingsCopy     a baseline: one deep copy of the raw settings (layout included), the cost a getter
//                    handing out copies would add to every answer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "clientgw/seatmap.h"

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::Value;

constexpr int kMachines = 1000;
constexpr std::size_t kLayoutBytes = 200 * 1024;

std::string host(int i) {
  std::string n = std::to_string(i);
  return "A" + std::string(4 - n.size(), '0') + n;
}

Value makeLayout() {
  Array components;
  Object layout;
  layout["bg"] = Object{{"type", "builtin"}, {"builtin", "dark"}};
  layout["machineStyle"] = Object{{"w", 96}, {"h", 72}, {"radius", 8}, {"builtin", "card"},
                                  {"colors", Object{{"online", "#2ec27e"}, {"offline", "#5a6473"}}}};
  for (int i = 0;; ++i) {
    components.push_back(Object{{"type", "machine"},
                                {"hostname", host(i % kMachines)},
                                {"x", 12.5 + (i % 40) * 46},
                                {"y", 30 + (i / 40) * 80},
                                {"w", 96},
                                {"h", 72},
                                {"rotate", i % 4 == 0 ? 90 : 0},
                                {"label", "zone " + std::to_string(i % 7)},
                                {"opacity", 0.85}});
    if (i % 50 == 49) {
      layout["components"] = components;
      if (ov::json::Write(layout).size() >= kLayoutBytes) break;
    }
  }
  layout["components"] = std::move(components);
  return layout;
}

ov::clientgw::Snap snapOf(int i) {
  ov::clientgw::Snap s;
  s.mac = "MAC" + std::to_string(i);
  s.hostname = host(i);
  s.playing = i % 3 == 0 ? "" : "D:\\Games\\game" + std::to_string(i % 37) + ".exe";
  return s;
}

struct Fixture {
  ov::FakeClock clock;
  Value layout = makeLayout();
  Value raw;
  std::int64_t rev = 1;
  std::shared_ptr<const Value> settings;  // what the getter hands out
  std::unique_ptr<ov::clientgw::Seatmap> map;

  Fixture() {
    Object dict;
    for (int g = 0; g < 30; ++g) dict["game" + std::to_string(g)] = "游戏" + std::to_string(g);
    raw = Object{{"rev", rev}, {"layout", layout}, {"gameDict", dict}};
    settings = std::make_shared<const Value>(raw);
    ov::clientgw::SeatmapDeps deps;
    deps.clock = &clock;
    deps.settings = [this] { return settings; };
    deps.metrics = [] { return Value(Object{{"interval", 30}}); };
    map = std::make_unique<ov::clientgw::Seatmap>(std::move(deps));
    for (int i = 0; i < kMachines; ++i) map->RecordSnap(snapOf(i));
  }
  // New settings with the next rev, as a new policy brings them.
  void nextSettings() {
    raw.as_object()["rev"] = ++rev;
    settings = std::make_shared<const Value>(raw);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void answer(Fixture& f, std::size_t& bytes) {
  const ov::clientgw::Seatmap::Body body = f.map->DataBody();
  bytes = body->size();
  benchmark::DoNotOptimize(body->data());
}

void DataRepeated(benchmark::State& state) {
  Fixture& f = fixture();
  (void)f.map->DataBody();
  std::size_t bytes = 0;
  for (auto _ : state) answer(f, bytes);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void DataAfterSnap(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  int next = 0;
  for (auto _ : state) {
    f.map->RecordSnap(snapOf(next));
    next = (next + 1) % kMachines;
    answer(f, bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void DataNewSettings(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.nextSettings();
    state.ResumeTiming();
    answer(f, bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void PlainWrite(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = ov::json::Write(f.layout);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["layout_bytes"] = static_cast<double>(bytes);
}

void SettingsCopy(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const Value v = *f.settings;
    benchmark::DoNotOptimize(&v);
  }
}

BENCHMARK(SettingsCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(DataNewSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(DataAfterSnap)->Unit(benchmark::kMicrosecond);
BENCHMARK(DataRepeated)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

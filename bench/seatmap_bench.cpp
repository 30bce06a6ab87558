// The seat map's data answer with 1,000 live machines and a layout of about 200 KB:
//   DataFirst   every request sees a new settings rev, so the layout is rewritten (keys sorted,
//               numbers in Go's form) each time;
//   DataCached  the same settings on every poll: the layout's text comes from the cache;
//   PlainWrite  a baseline: the JSON writer over the same layout as it stands (no sorting), once;
//   GetterCopy  a baseline: the copy of the settings out of their getter, which every request makes
//               (the policy bridge hands out a copy).
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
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

struct Fixture {
  ov::FakeClock clock;
  Value layout = makeLayout();
  std::atomic<std::int64_t> rev{1};
  std::unique_ptr<ov::clientgw::Seatmap> map;
  std::function<Value()> getter;

  Fixture() {
    Object dict;
    for (int g = 0; g < 30; ++g) dict["game" + std::to_string(g)] = "游戏" + std::to_string(g);
    const Value dictValue = dict;
    ov::clientgw::SeatmapDeps deps;
    deps.clock = &clock;
    const Value settings = Object{{"rev", 1}, {"layout", layout}, {"gameDict", dictValue}};
    getter = [this, settings] {
      Value v = settings;
      v.as_object()["rev"] = rev.load();
      return v;
    };
    deps.settings = getter;
    deps.metrics = [] { return Value(Object{{"interval", 30}}); };
    map = std::make_unique<ov::clientgw::Seatmap>(std::move(deps));
    for (int i = 0; i < kMachines; ++i) {
      ov::clientgw::Snap s;
      s.mac = "MAC" + std::to_string(i);
      s.hostname = host(i);
      s.playing = i % 3 == 0 ? "" : "D:\\Games\\game" + std::to_string(i % 37) + ".exe";
      map->RecordSnap(s);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void DataFirst(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    f.rev.fetch_add(1);
    const std::string body = f.map->DataBody();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void DataCached(benchmark::State& state) {
  Fixture& f = fixture();
  (void)f.map->DataBody();  // fills the cache for this rev
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = f.map->DataBody();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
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

void GetterCopy(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const Value v = f.getter();
    benchmark::DoNotOptimize(&v);
  }
}

BENCHMARK(GetterCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(DataFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(DataCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// One full paint of the lock window (the whole scene into the off-screen frame) at 1920 x 1080 and at
// 3840 x 2160, next to the baseline of one plain fill of a frame of the same size. The goal is a paint
// well inside one frame at 60 Hz (16 ms).
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "lockui/view.h"
#include "ui/painter.h"

namespace {

ov::lockui::Options options() {
  ov::lockui::Options o;
  o.lockText = "本机维护中，请稍候";
  o.companyName = "星光网咖";
  o.supportPhone = "400-800-1234";
  o.password = "abc123";
  return o;
}

void BM_LockPaint(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  ov::lockui::Slots slots;
  slots.stats.store(std::make_shared<const ov::lockui::Stats>(ov::lockui::Stats{37, 62, "1 Gbps", 273900}));
  ov::FakeClock clock;
  ov::lockui::LockView view(options(), clock, slots);
  ov::ui::ImageCanvas canvas(w, h);
  view.Paint(canvas);  // the fonts are fitted once; then the date panel changes every second
  for (auto _ : state) {
    clock.Advance(std::chrono::seconds(1));
    view.Paint(canvas);
    benchmark::DoNotOptimize(canvas.Data());
  }
}

void BM_PlainFill(benchmark::State& state) {
  ov::ui::ImageCanvas canvas(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    canvas.Fill({0, 0, canvas.Width(), canvas.Height()}, ov::lockui::kBackground);
    benchmark::DoNotOptimize(canvas.Data());
  }
}

BENCHMARK(BM_LockPaint)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFill)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

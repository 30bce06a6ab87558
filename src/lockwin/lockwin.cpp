#include "lockwin/lockwin.h"

#include <memory>
#include <thread>

#include "base/threadname.h"
#include "lockui/view.h"
#include "ui/x11.h"

namespace ov::lockwin {

using lockui::LockView;
using lockui::LogLine;
using lockui::Options;
using lockui::Slots;
using lockui::Stats;

namespace {

using namespace std::chrono_literals;

// What a poller shares with the window; the poller may outlive Run by one pass.
struct PollState {
  std::atomic<bool> finished{false};
  std::atomic<bool> remote{false};
};

// Calls pass every period until the window has ended or pass answers false. Runs detached: a slow
// callback (a request of up to 3 s) never holds up the window's end.
void startPoller(std::shared_ptr<PollState> st, std::chrono::milliseconds period, std::function<bool()> pass) {
  try {
    std::thread([st = std::move(st), period, pass = std::move(pass)] {
      SetThreadName("lock.poll");
      try {
        while (!st->finished.load()) {
          if (!pass()) return;
          for (auto slept = 0ms; slept < period && !st->finished.load(); slept += 100ms)
            std::this_thread::sleep_for(100ms);
        }
      } catch (...) {
        LogLine("界面轮询异常退出");
      }
    }).detach();
  } catch (const std::system_error&) {
    LogLine("界面轮询未启动");
  }
}

}  // namespace

std::int64_t IdleSeconds() {
  Result<std::uint64_t> ms = ui::IdleMillis();
  return ms ? static_cast<std::int64_t>(*ms / 1000) : 0;
}

Result<std::string> Run(const Options& options) {
  Slots& slots = lockui::ProcessSlots();
  LockView view(options, Clock::Real(), slots);
  auto st = std::make_shared<PollState>();

  ui::WindowOptions wo;
  wo.title = lockui::kTitle;
  wo.onDisplayLost = [](const std::string& why) { LogLine("界面进程退出：" + why); };
  wo.onShown = [&] {
    if (options.onShown) options.onShown();
    if (options.checkRemote) {
      startPoller(st, 1s, [st, f = options.checkRemote] {
        if (!f()) return true;
        st->remote.store(true);
        return false;
      });
    }
    if (options.refresh) {
      startPoller(st, 1s, [&slots, f = options.refresh] {
        slots.refresh.store(std::make_shared<const Options>(f()));
        return true;
      });
    }
    if (options.stats) {
      startPoller(st, 2s, [&slots, f = options.stats] {
        if (std::optional<Stats> s = f()) slots.stats.store(std::make_shared<const Stats>(*s));
        return true;
      });
    }
  };
  // The tick reads the remote flag that the poller sets.
  struct RemoteBridge final : ui::View {
    RemoteBridge(LockView& v, PollState& s) : view(v), st(s) {}
    void Paint(ui::Canvas& c) override { view.Paint(c); }
    bool Handle(const ui::Event& e) override {
      if (e.kind == ui::Event::Kind::Tick && st.remote.load()) view.SetRemote();
      return view.Handle(e);
    }
    bool Finished() const override { return view.Finished(); }
    LockView& view;
    PollState& st;
  } bridge(view, *st);

  const Result<void> ran = ui::RunWindow(bridge, wo);
  st->finished.store(true);
  if (!ran) return Fail(ran.error());
  return view.Result();
}

}  // namespace ov::lockwin

// The lock window's view: its state, the events it handles and the scene it paints, independent of
// the shell that shows it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "lockui/lockui.h"
#include "uiview/shell.h"

namespace ov::lockui {

// The latest results of the pollers; process-wide so a window opened again shows the previous figures.
struct Slots {
  std::atomic<std::shared_ptr<const Stats>> stats;
  std::atomic<std::shared_ptr<const Options>> refresh;
};
Slots& ProcessSlots();

// The window's thread calls every member but SetRemote, which the remote poller calls; the pollers
// write the slots, the window reads them. The clock and the slots must outlive the view.
class LockView final : public ui::View {
 public:
  LockView(Options options, Clock& clock, Slots& slots);

  void Paint(ui::Canvas& canvas) override;
  bool Handle(const ui::Event& event) override;
  bool Finished() const override { return finished_.load(); }

  const std::string& Result() const { return result_; }
  // Set by the remote poller.
  void SetRemote() { remote_.store(true); }
  // The password box's text as typed.
  const std::string& Typed() const { return typed_; }
  const std::string& ErrorShown() const;  // "" when no error is shown now
  const Options& Texts() const { return o_; }
  // The window's last layout (after the first paint).
  const Layout& LastLayout() const { return layout_; }

 private:
  bool handleGuarded(const ui::Event& e);
  bool handleKey(const ui::Event& e);
  bool tick();
  void attemptUnlock();
  void showError(const std::string& text);
  void finish(const std::string& reason);
  void crashed(bool passwordBox, unsigned msg, const std::string& what);

  void paintScene(ui::Canvas& c);
  void paintPanel(ui::Canvas& c, int i, const std::vector<std::string>& lines);
  void paintBox(ui::Canvas& c);

  Options o_;
  Clock& clock_;
  Slots& slots_;
  Clock::WallTime lockStart_;
  std::optional<Clock::WallTime> selfDeadline_;
  std::string errMsg_;
  Clock::WallTime errUntil_{};
  std::string typed_;
  std::atomic<bool> remote_{false};
  std::atomic<bool> finished_{false};
  std::string result_;
  Layout layout_;
  int layoutW_ = -1, layoutH_ = -1;
  struct PanelFit {
    std::string key;
    int size = 0;
  };
  PanelFit fits_[3];
};

}  // namespace ov::lockui

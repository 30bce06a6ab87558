/*
 * Checks that a lock view driven through a headless shell draws its scene and takes typed input.
 * The view is built over a fake clock and the fixture's slots, then painted once into a 640×480
 * image frame. Pixels are checked at places taken from the layout computed for the same size. Key
 * events are then sent: each one repaints, and Enter gives the result.
 */
#include "ui/headless.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "lockui/view.h"
#include "lockwin/lockwin.h"
#include "testutil/testutil.h"

namespace ov::lockui {
namespace {

class ViewTest : public ::testing::Test {
 protected:
  ViewTest() { slots_.stats.store(nullptr); }
  LockView make(Options o) { return LockView(std::move(o), clock_, slots_); }
  static ui::Event key(std::string text) { return ui::Event{ui::Event::Kind::Key, ui::Key::Text, std::move(text)}; }
  static ui::Event enter() { return ui::Event{ui::Event::Kind::Key, ui::Key::Enter}; }

  testutil::TempDir dir_;
  // This needs dir_ declared above it, so that its path exists before the variable is set.
  testutil::ScopedEnv data_{"OV_AGENT_DATA_DIR", dir_.Path()};
  FakeClock clock_;
  Slots slots_;
};

TEST_F(ViewTest, HeadlessFramesShowTheScene) {
  LockView v = make(Options{.lockText = "暂停营业", .password = "pw"});
  ui::Headless shell(v, 640, 480);
  shell.Paint();
  ui::ImageCanvas& f = shell.Frame();
  const Layout l = ComputeLayout(640, 480);
  EXPECT_EQ(f.Pixel(2, 2), kBackground);
  EXPECT_EQ(f.Pixel(l.Panel(0).left, l.Panel(0).top + 5), kWhite);  // the outline
  EXPECT_EQ(f.Pixel(l.Button().left + 1, l.Button().top + 1), kWhite);
  EXPECT_EQ(f.Pixel(l.Box().left + 1, l.Box().top + 1), kWhite);
  // Typing repaints; the masks darken the box's middle.
  const int paints = shell.Paints();
  shell.Send(key("p"));
  shell.Send(key("w"));
  // Each key event causes exactly one repaint.
  EXPECT_EQ(shell.Paints(), paints + 2);
  int dark = 0;
  const ui::Rect box = l.Box();
  // Counts pixels on the box's middle row whose red channel is below 128. Two masks give more than
  // four.
  for (int x = box.left; x < box.right; ++x) dark += f.Pixel(x, (box.top + box.bottom) / 2).r < 128 ? 1 : 0;
  EXPECT_GT(dark, 4);
  shell.Send(enter());
  EXPECT_EQ(v.Result(), "password");
}

}  // namespace
}  // namespace ov::lockui

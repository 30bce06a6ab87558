// The headless shell: a view of a given size fed with injected events; every repaint produces a frame
// in an image canvas, so tests look at the pixels the real window would show.
#pragma once

#include <memory>

#include "ui/painter.h"
#include "uiview/shell.h"

namespace ov::ui {

class Headless {
 public:
  Headless(View& view, int width, int height);

  // Hands the event to the view and repaints when it asks for it.
  void Send(const Event& event);
  // Paints one frame now.
  void Paint();
  ImageCanvas& Frame() { return canvas_; }
  int Paints() const { return paints_; }

 private:
  View& view_;
  ImageCanvas canvas_;
  int paints_ = 0;
};

}  // namespace ov::ui

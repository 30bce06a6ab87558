/*
 * Passes injected events to the view, repainting into the owned canvas only when Handle returns
 * true.
 */
#include "ui/headless.h"

namespace ov::ui {

Headless::Headless(View& view, int width, int height) : view_(view), canvas_(width, height) {}

void Headless::Send(const Event& event) {
  if (view_.Handle(event)) Paint();
}

void Headless::Paint() {
  view_.Paint(canvas_);
  ++paints_;
}

}  // namespace ov::ui

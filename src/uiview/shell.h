// Shells drive a view: the X11 shell (x11.h) with a real window on the console's display, the
// headless shell (headless.h) with injected events and frames as pixels. Both paint through the same
// painter.
#pragma once

#include <string>

#include "uiview/canvas.h"

namespace ov::ui {

enum class Key { Text, Enter, Backspace };

struct Event {
  enum class Kind {
    Key,     // a key press: `key` for Enter and Backspace, else the typed text in `text`
    Button,  // the left mouse button pressed at (x, y)
    Close,   // the window's close request
    Tick,    // the periodic timer
  };
  Kind kind = Kind::Tick;
  Key key = Key::Text;
  std::string text;  // UTF-8 from the input method
  int x = 0, y = 0;
};

class View {
 public:
  virtual ~View() = default;
  // Draws the whole scene (every pixel) for the canvas's size.
  virtual void Paint(Canvas& canvas) = 0;
  // Handles one event; answers whether the view wants to be repainted now.
  virtual bool Handle(const Event& event) = 0;
  // True once the view has ended: the shell closes the window and returns.
  virtual bool Finished() const = 0;
};

}  // namespace ov::ui

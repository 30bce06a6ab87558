// The X11 shell: one full-screen window on the primary monitor of the display named by $DISPLAY
// (XRandR; the whole screen without it), kept above other windows and out of the task bar, the close
// request swallowed. Keyboard input comes through the input method (Xutf8LookupString); every paint
// draws one frame into the painter and copies it to the window in one transfer. Idle time comes from
// the MIT-SCREEN-SAVER extension.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "uiview/shell.h"

namespace ov::ui {

struct WindowOptions {
  std::string title;
  std::chrono::milliseconds tick{1000};
  std::function<void()> onShown;  // once, after the window is mapped
  // Called when the display connection breaks, just before the process ends (Xlib cannot go on).
  std::function<void(const std::string& why)> onDisplayLost;
};

// Runs the view in a window until it is finished. Errors: the display cannot be opened ("无法连接显示
// :N"), the window cannot be made.
Result<void> RunWindow(View& view, const WindowOptions& opts);

// The primary monitor's size; the error when no display can be opened.
struct Size {
  int width = 0, height = 0;
};
Result<Size> PrimaryMonitorSize();

// Milliseconds since the last keyboard or mouse input of the display's user (MIT-SCREEN-SAVER);
// the error when the display or the extension is missing.
Result<std::uint64_t> IdleMillis();

}  // namespace ov::ui

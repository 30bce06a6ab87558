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
  // Zero: full screen on the primary monitor, above other windows and out of the task bar. Otherwise
  // an ordinary window with a client area of this size, centred on the primary monitor, that cannot
  // be resized; a close request reaches the view as the Close event either way.
  int width = 0, height = 0;
  std::chrono::milliseconds tick{1000};
  // Ctrl+V and Shift+Insert hand the clipboard's text (its control characters dropped) to the view
  // as typed text.
  bool paste = false;
  std::function<void()> onShown;  // once, after the window is mapped
  // Called when the display connection breaks, just before the process ends (Xlib cannot go on).
  std::function<void(const std::string& why)> onDisplayLost;
};

// Whether the window system and drawing libraries can be loaded (the error names what is missing).
Result<void> LoadLibraries();

// A message box: the text (lines split at line breaks and wrapped) and an OK button, in a small window
// centred on the primary monitor; returns when OK, Enter or the close request ends it. Errors: as
// RunWindow (no display, no libraries).
Result<void> ShowMessage(const std::string& title, const std::string& text);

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

/*
 * Drives a View in a single X11 window. RunWindow loads the library table, sets the locale,
 * installs process-wide Xlib error handlers once, opens a display and hands it to WindowRun, which
 * creates the window on the primary monitor's rectangle and then loops. The loop drains pending X
 * events into View::Handle and injects a Tick whenever the tick deadline passes. It repaints by
 * rendering the view into an ImageCanvas and copying it with XPutImage, then sleeps in poll on the
 * connection socket. MessageView is one such view, used by ShowMessage; PrimaryMonitorSize opens a
 * short-lived connection and IdleMillis keeps one open for the process.
 */
#include "ui/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/painter.h"
#include "ui/uiapi.h"

namespace ov::ui {

using detail::Lib;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Deleter for DisplayPtr, so a connection from openDisplay is closed through the loaded library
// table when its owning pointer goes away.
struct DisplayCloser {
  void operator()(Display* d) const { Lib().XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Used only in messages; the connection itself is opened with a null name, which Xlib resolves
// from the same variable.
std::string displayName() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr ? d : "";
}

// The whole process has one handler: a lost display ends the process after telling the caller.
std::function<void(const std::string&)>& lostHook() {
  // Leaked on purpose so the hook stays usable even if onIOError fires while static objects are
  // being destroyed at exit.
  static auto* hook = new std::function<void(const std::string&)>();  // never destroyed
  return *hook;
}

// Xlib treats the connection as unusable once this handler runs, so the hook is told and the
// process ends with _exit(1), skipping atexit handlers and static destructors.
int onIOError(Display*) {
  if (const auto& hook = lostHook(); hook) hook("显示连接已断开 " + displayName());
  ::_exit(1);
}

int onError(Display*, XErrorEvent*) { return 0; }  // a failed request on a vanished window is harmless

// Fails when the library table cannot be loaded or no display can be opened. The handlers are
// installed once per process before the first XOpenDisplay, so every later connection shares them,
// IdleMillis' long-lived one included.
Result<DisplayPtr> openDisplay() {
  if (const Result<const detail::Api*>& loaded = detail::LoadApi(); !loaded) return Fail(loaded.error());
  static std::once_flag once;
  std::call_once(once, [] {
    Lib().XSetIOErrorHandler(onIOError);
    Lib().XSetErrorHandler(onError);
  });
  DisplayPtr d(Lib().XOpenDisplay(nullptr));
  if (!d) return Fail(Error("无法连接显示 " + displayName()));
  return d;
}

// The primary monitor's rectangle (the first active output without a primary one), else the screen.
Rect primaryRect(Display* d) {
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  Rect whole{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
  int evBase = 0, errBase = 0;
  // Without RandR, or when its resources cannot be read, the whole root screen stands in for the
  // monitor.
  if (!Lib().XRRQueryExtension(d, &evBase, &errBase)) return whole;
  XRRScreenResources* res = Lib().XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return whole;
  Rect found = whole;
  bool have = false;
  const RROutput primary = Lib().XRRGetOutputPrimary(d, root);
  // Pass 0 looks only at the output XRRGetOutputPrimary reported; pass 1 runs only if that gave
  // nothing (no primary set, or it is disconnected or off) and takes the first connected output
  // driving a CRTC. Example: output A off and B at 1920,0 sized 1280x1024 with no primary gives
  // {1920, 0, 3200, 1024}.
  for (int pass = 0; pass < 2 && !have; ++pass) {
    for (int i = 0; i < res->noutput && !have; ++i) {
      if (pass == 0 && res->outputs[i] != primary) continue;
      XRROutputInfo* out = Lib().XRRGetOutputInfo(d, res, res->outputs[i]);
      if (out != nullptr && out->crtc != 0 && out->connection == RR_Connected) {
        if (XRRCrtcInfo* crtc = Lib().XRRGetCrtcInfo(d, res, out->crtc); crtc != nullptr) {
          // A CRTC of zero size is passed over so the window never gets an empty rectangle; its
          // info is freed either way.
          if (crtc->width > 0 && crtc->height > 0) {
            found = Rect{crtc->x, crtc->y, crtc->x + static_cast<int>(crtc->width),
                         crtc->y + static_cast<int>(crtc->height)};
            have = true;
          }
          Lib().XRRFreeCrtcInfo(crtc);
        }
      }
      if (out != nullptr) Lib().XRRFreeOutputInfo(out);
    }
  }
  Lib().XRRFreeScreenResources(res);
  return found;
}

// Replaces a property of type ATOM with the named atoms, interning each one (creating it if
// absent); format 32 with the atom count as the element count.
void setAtomList(Display* d, Window w, const char* property, std::initializer_list<const char*> names) {
  std::vector<Atom> atoms;
  for (const char* n : names) atoms.push_back(Lib().XInternAtom(d, n, False));
  Lib().XChangeProperty(d, w, Lib().XInternAtom(d, property, False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

// Owns one window and its X resources for a single RunWindow call: create must succeed before
// loop. The destructor frees the input context before its input method, then the GC and window,
// and flushes so the server sees this before the display's owner closes it. The display, view and
// options are borrowed and must outlive the run.
class WindowRun {
 public:
  WindowRun(Display* d, View& view, const WindowOptions& opts) : d_(d), view_(view), opts_(opts) {}

  ~WindowRun() {
    if (ic_ != nullptr) Lib().XDestroyIC(ic_);
    if (im_ != nullptr) Lib().XCloseIM(im_);
    if (gc_ != nullptr) Lib().XFreeGC(d_, gc_);
    if (win_ != 0) Lib().XDestroyWindow(d_, win_);
    Lib().XFlush(d_);
  }

  // With both width and height positive the window is centred on the primary monitor, else it
  // covers it. Example: monitor {0,0,1920,1080} and 460x112 give left 730, top 484, area
  // {730,484,1190,596}; a size larger than the monitor is pinned to its left or top edge by the
  // max with 0.
  Result<void> create() {
    const int screen = DefaultScreen(d_);
    area_ = primaryRect(d_);
    const bool windowed = opts_.width > 0 && opts_.height > 0;
    if (windowed) {
      const int left = area_.left + std::max(0, (area_.Width() - opts_.width) / 2);
      const int top = area_.top + std::max(0, (area_.Height() - opts_.height) / 2);
      area_ = Rect{left, top, left + opts_.width, top + opts_.height};
    }
    Visual* visual = DefaultVisual(d_, screen);
    depth_ = DefaultDepth(d_, screen);
    // paint() builds its XImage from the canvas's pixels with the default visual and this depth,
    // so other depths are refused before any window exists.
    if (depth_ != 24 && depth_ != 32) return Fail(Error("创建窗口失败：不支持的颜色深度 " + std::to_string(depth_)));
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0;
    // MapNotify arrives through StructureNotifyMask; SelectionNotify and ClientMessage are
    // delivered without being selected.
    attrs.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask;
    win_ = Lib().XCreateWindow(d_, RootWindow(d_, screen), area_.left, area_.top, static_cast<unsigned>(area_.Width()),
                               static_cast<unsigned>(area_.Height()), 0, depth_, InputOutput, visual,
                               CWBackPixel | CWEventMask, &attrs);
    if (win_ == 0) return Fail(Error("创建窗口失败：XCreateWindow"));
    // The title goes into both the legacy WM_NAME and the UTF-8 _NET_WM_NAME, so window managers
    // reading either can show non-ASCII text.
    Lib().XStoreName(d_, win_, opts_.title.c_str());
    Lib().XChangeProperty(d_, win_, Lib().XInternAtom(d_, "_NET_WM_NAME", False),
                          Lib().XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(opts_.title.data()),
                          static_cast<int>(opts_.title.size()));
    // The full-screen states are set before mapping so the window manager applies them when it
    // first manages the window; a sized window gets none.
    if (!windowed) {
      setAtomList(d_, win_, "_NET_WM_STATE",
                  {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_SKIP_TASKBAR",
                   "_NET_WM_STATE_SKIP_PAGER"});
    }
    setAtomList(d_, win_, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_NORMAL"});
    wmDelete_ = Lib().XInternAtom(d_, "WM_DELETE_WINDOW", False);
    wmProtocols_ = Lib().XInternAtom(d_, "WM_PROTOCOLS", False);
    // Registering WM_DELETE_WINDOW makes the window manager send a ClientMessage rather than
    // dropping the connection; loop turns it into a Close event.
    Lib().XSetWMProtocols(d_, win_, &wmDelete_, 1);
    // Equal minimum, maximum and actual sizes ask the window manager not to resize the window,
    // keeping it the same size as the canvas made below.
    XSizeHints hints{};
    hints.flags = PPosition | PSize | PMinSize | PMaxSize;
    hints.x = area_.left;
    hints.y = area_.top;
    hints.width = hints.min_width = hints.max_width = area_.Width();
    hints.height = hints.min_height = hints.max_height = area_.Height();
    Lib().XSetWMNormalHints(d_, win_, &hints);
    gc_ = Lib().XCreateGC(d_, win_, 0, nullptr);
    // Done after the window exists, since the input context is bound to win_.
    openInput();
    // The canvas keeps the window's size for its whole life; paint copies it whole.
    canvas_ = std::make_unique<ImageCanvas>(area_.Width(), area_.Height());
    Lib().XMapRaised(d_, win_);
    Lib().XFlush(d_);
    return {};
  }

  // Each round drains every queued event, then delivers a Tick once the deadline has passed,
  // paints at most once if anything asked for it, and sleeps until the next event or tick. Nothing
  // is painted before the first MapNotify, and Finished is checked after every event and tick so a
  // finished view stops the loop at once.
  void loop() {
    bool shown = false;
    SteadyClock::time_point nextTick = SteadyClock::now() + opts_.tick;
    while (!view_.Finished()) {
      bool repaint = false;
      while (Lib().XPending(d_) > 0 && !view_.Finished()) {
        XEvent ev;
        Lib().XNextEvent(d_, &ev);
        // Events the input method consumes, such as those during composition, are not handed on.
        if (Lib().XFilterEvent(&ev, None)) continue;
        switch (ev.type) {
          case MapNotify:
            // Focus is taken on every map so key presses reach the window without a click; onShown
            // fires only on the first.
            Lib().XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
            repaint = true;
            if (!shown) {
              shown = true;
              if (opts_.onShown) opts_.onShown();
            }
            break;
          case Expose:
            // Only the last Expose of a burst (count 0) asks for a paint; the whole canvas is
            // redrawn anyway.
            if (ev.xexpose.count == 0) repaint = true;
            break;
          case KeyPress:
            repaint |= key(ev.xkey);
            break;
          case ButtonPress:
            if (ev.xbutton.button == Button1) {
              // Only the left button is forwarded, with coordinates relative to the window.
              repaint |= view_.Handle(Event{Event::Kind::Button, Key::Text, {}, ev.xbutton.x, ev.xbutton.y});
            }
            break;
          case SelectionNotify:
            repaint |= pasted(ev.xselection);
            break;
          case ClientMessage:
            // The close request becomes a Close event; the window stays open unless the view then
            // reports Finished.
            if (ev.xclient.message_type == wmProtocols_ && static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_) {
              repaint |= view_.Handle(Event{Event::Kind::Close});
            }
            break;
          default:
            break;
        }
      }
      if (view_.Finished()) break;
      // The next deadline counts from now rather than from the missed one, so a long stall yields
      // one Tick, not a burst.
      if (SteadyClock::now() >= nextTick) {
        nextTick = SteadyClock::now() + opts_.tick;
        repaint |= view_.Handle(Event{Event::Kind::Tick});
        if (view_.Finished()) break;
      }
      if (repaint && shown) paint();
      waitForEvents(nextTick);
    }
  }

 private:
  // Without an input method or context, ic_ stays null and key() falls back to XLookupString.
  void openInput() {
    im_ = Lib().XOpenIM(d_, nullptr, nullptr, nullptr);
    if (im_ == nullptr) return;
    ic_ = Lib().XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_, XNFocusWindow,
                          win_, nullptr);
    if (ic_ != nullptr) Lib().XSetICFocus(ic_);
  }

  // Turns a key press into at most one view event and returns the view's repaint answer. Paste
  // shortcuts are checked first, so Ctrl+V never types a v; Enter (main or keypad) and Backspace
  // match by keysym even without text; anything else needs text whose first byte is not a control
  // character. One buffer byte is kept spare.
  bool key(XKeyEvent& ev) {
    char buf[256];
    KeySym sym = NoSymbol;
    int n = 0;
    if (ic_ != nullptr) {
      Status status = 0;
      n = Lib().Xutf8LookupString(ic_, &ev, buf, sizeof buf - 1, &sym, &status);
      // Only statuses that produced characters keep n; XLookupKeySym carries a keysym without
      // text, and any other status leaves nothing usable.
      if (status != XLookupChars && status != XLookupKeySym && status != XLookupBoth) n = 0;
      if (status == XLookupKeySym) n = 0;
    } else {
      n = Lib().XLookupString(&ev, buf, sizeof buf - 1, &sym, nullptr);
    }
    if (opts_.paste && (((ev.state & ControlMask) != 0 && (sym == XK_v || sym == XK_V)) ||
                        ((ev.state & ShiftMask) != 0 && sym == XK_Insert))) {
      requestPaste(ev.time);
      // Nothing has changed yet; the text arrives later through pasted().
      return false;
    }
    if (sym == XK_Return || sym == XK_KP_Enter) return view_.Handle(Event{Event::Kind::Key, Key::Enter});
    if (sym == XK_BackSpace) return view_.Handle(Event{Event::Kind::Key, Key::Backspace});
    if (n <= 0) return false;
    std::string text(buf, static_cast<std::size_t>(n));
    // Control characters (Tab, Escape, Ctrl+letter) are no text.
    if (static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7f) return false;
    return view_.Handle(Event{Event::Kind::Key, Key::Text, std::move(text)});
  }

  // Asks the clipboard's owner for its text; it arrives as SelectionNotify.
  void requestPaste(Time when) {
    // The text is asked for as UTF8_STRING, delivered into the window's OV_PASTE property, with
    // the key press's time as the request's timestamp.
    Lib().XConvertSelection(d_, Lib().XInternAtom(d_, "CLIPBOARD", False), Lib().XInternAtom(d_, "UTF8_STRING", False),
                            Lib().XInternAtom(d_, "OV_PASTE", False), win_, when);
  }

  // Reads and deletes the property the owner filled, at most kMaxWords 32-bit units (4096 bytes);
  // longer text is cut there. Only 8-bit data is used and bytes below 0x20 or equal to 0x7f are
  // dropped while UTF-8 bytes stay, so a pasted line break vanishes: a, newline, b arrives as ab.
  bool pasted(const XSelectionEvent& sel) {
    if (sel.property == None) return false;  // no owner, or no text
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    constexpr long kMaxWords = 1024;  // 4 KiB of text is more than any box takes
    if (Lib().XGetWindowProperty(d_, win_, sel.property, 0, kMaxWords, True, AnyPropertyType, &type, &format, &n,
                                 &after, &data) != Success) {
      return false;
    }
    std::string text;
    if (data != nullptr && format == 8) {
      for (unsigned long i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c != 0x7f) text += static_cast<char>(c);
      }
    }
    if (data != nullptr) Lib().XFree(data);
    if (text.empty()) return false;
    return view_.Handle(Event{Event::Kind::Key, Key::Text, std::move(text)});
  }

  // Renders the view into the canvas, then wraps the canvas's pixel buffer in an XImage without
  // copying and sends it with one XPutImage.
  void paint() {
    view_.Paint(*canvas_);
    XImage* img = Lib().XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), static_cast<unsigned>(depth_), ZPixmap,
                                     0, reinterpret_cast<char*>(const_cast<std::uint8_t*>(canvas_->Data())),
                                     static_cast<unsigned>(canvas_->Width()), static_cast<unsigned>(canvas_->Height()),
                                     32, canvas_->Stride());
    if (img == nullptr) return;
    Lib().XPutImage(d_, win_, gc_, img, 0, 0, 0, 0, static_cast<unsigned>(canvas_->Width()),
                    static_cast<unsigned>(canvas_->Height()));
    img->data = nullptr;  // the pixels belong to the canvas
    // XDestroyImage frees whatever data pointer it finds, which is why it was cleared above.
    XDestroyImage(img);
    Lib().XFlush(d_);
  }

  // Flushes first so the server gets queued requests before the process sleeps. Events already
  // queued in Xlib return at once; otherwise poll waits on the connection socket until data
  // arrives or the tick deadline, a deadline already past giving a zero timeout.
  void waitForEvents(SteadyClock::time_point until) {
    Lib().XFlush(d_);
    if (Lib().XPending(d_) > 0) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  }

  Display* d_;
  View& view_;
  // Held by reference: the caller's WindowOptions must outlive the run.
  const WindowOptions& opts_;
  Rect area_;
  // Set by create from the default visual; paint passes it to XCreateImage.
  int depth_ = 24;
  Window win_ = 0;
  GC gc_ = nullptr;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  // Interned in create and compared in loop against each ClientMessage.
  Atom wmDelete_ = 0, wmProtocols_ = 0;
  std::unique_ptr<ImageCanvas> canvas_;
};

// The message box's view: the wrapped lines over an OK button.
class MessageView final : public View {
 public:
  // Sizes in pixels; kWidth is also the window width ShowMessage asks for, and Handle hit-tests
  // the button against it.
  static constexpr int kWidth = 460, kPad = 20, kLine = 22, kButtonW = 96, kButtonH = 30;
  explicit MessageView(std::string text) : text_(std::move(text)) {}

  // Padding, text lines, padding, button, padding. Example: one line gives 20 + 22 + 20 + 30 + 20
  // = 112.
  int Height() const { return kPad + lineCount() * kLine + kPad + kButtonH + kPad; }
  void Paint(Canvas& c) override {
    c.Fill({0, 0, c.Width(), c.Height()}, Rgb{255, 255, 255});
    c.Text({kPad, kPad, c.Width() - kPad, kPad + lineCount() * kLine}, text_,
           TextStyle{Font{15, false}, Rgb{0, 0, 0}, Align::Left, true});
    const Rect b = button(c.Width(), c.Height());
    c.Fill(b, Rgb{225, 225, 225});
    c.Outline(b, Rgb{0, 120, 215});
    c.Text(b, "确定", TextStyle{Font{15, false}, Rgb{0, 0, 0}, Align::Center});
  }
  bool Handle(const Event& e) override {
    if (e.kind == Event::Kind::Close || (e.kind == Event::Kind::Key && e.key == Key::Enter)) done_ = true;
    // Hit-tests against kWidth and Height() rather than the canvas, which match because the window
    // is made that size; Contains counts the edge pixels, so a click on the button's right or
    // bottom edge counts too.
    if (e.kind == Event::Kind::Button && button(kWidth, Height()).Contains(e.x, e.y)) done_ = true;
    // Nothing the box draws changes, so no event asks for a repaint.
    return false;
  }
  bool Finished() const override { return done_; }

 private:
  // The button sits in the bottom-right corner, kPad from both edges. Example: 460x112 gives {344,
  // 62, 440, 92}.
  static Rect button(int w, int h) { return {w - kPad - kButtonW, h - kPad - kButtonH, w - kPad, h - kPad}; }
  // Lines of about 26 wide characters each; the text wraps inside them.
  int lineCount() const {
    int lines = 0;
    std::size_t start = 0;
    // Splits at each newline and counts one line plus one per full 78 bytes of each piece; with
    // start = end + 1 the empty piece after a trailing newline is counted too. Example: ab
    // followed by a newline gives 1 + 1 = 2; 200 bytes with no newline give 1 + 2 = 3.
    while (start <= text_.size()) {
      std::size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      const std::size_t bytes = end - start;
      lines += 1 + static_cast<int>(bytes / 78);  // 26 characters of 3 bytes
      start = end + 1;
    }
    return std::max(1, lines);
  }
  std::string text_;
  bool done_ = false;
};

}  // namespace

// Only loads the library table; no display is opened.
Result<void> LoadLibraries() {
  if (const Result<const detail::Api*>& loaded = detail::LoadApi(); !loaded) return Fail(loaded.error());
  return {};
}

// The view measures its text before the window is made, so the window is kWidth wide and as tall
// as the text needs; the non-zero size makes it an ordinary centred window rather than full
// screen.
Result<void> ShowMessage(const std::string& title, const std::string& text) {
  MessageView view(text);
  WindowOptions wo;
  wo.title = title;
  wo.width = MessageView::kWidth;
  wo.height = view.Height();
  return RunWindow(view, wo);
}

Result<void> RunWindow(View& view, const WindowOptions& opts) {
  if (const Result<const detail::Api*>& loaded = detail::LoadApi(); !loaded) return Fail(loaded.error());
  // The locale is set before XSetLocaleModifiers and before create opens the input method, so the
  // method works in the process locale; when the environment names no usable locale, C.UTF-8 is
  // tried.
  if (std::setlocale(LC_CTYPE, "") == nullptr) std::setlocale(LC_CTYPE, "C.UTF-8");
  Lib().XSetLocaleModifiers("");
  // The hook is process-wide: a later RunWindow with its own hook replaces it, one without leaves
  // the earlier hook in place.
  if (opts.onDisplayLost) lostHook() = opts.onDisplayLost;
  Result<DisplayPtr> d = openDisplay();
  if (!d) return Fail(d.error());
  WindowRun run(d->get(), view, opts);
  if (Result<void> r = run.create(); !r) return r;
  run.loop();
  return {};
}

// The connection lives only for this call and is closed when d goes out of scope.
Result<Size> PrimaryMonitorSize() {
  Result<DisplayPtr> d = openDisplay();
  if (!d) return Fail(d.error());
  const Rect r = primaryRect(d->get());
  return Size{r.Width(), r.Height()};
}

Result<std::uint64_t> IdleMillis() {
  // One connection for the process's idle queries, opened at the first.
  static std::mutex mu;
  static Display* display = nullptr;  // kept open for the life of the process
  const std::lock_guard lock(mu);
  // A failed open leaves display null, so the next call tries again.
  if (display == nullptr) {
    Result<DisplayPtr> d = openDisplay();
    if (!d) return Fail(d.error());
    display = d->release();
  }
  int evBase = 0, errBase = 0;
  if (!Lib().XScreenSaverQueryExtension(display, &evBase, &errBase)) return Fail(Error("显示不支持 MIT-SCREEN-SAVER"));
  XScreenSaverInfo* info = Lib().XScreenSaverAllocInfo();
  if (info == nullptr) return Fail(Error("内存不足"));
  const Status ok = Lib().XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
  // Copied before the free; returned only when the query succeeded.
  const std::uint64_t idle = info->idle;
  Lib().XFree(info);
  if (ok == 0) return Fail(Error("空闲时间查询失败"));
  return idle;
}

}  // namespace ov::ui

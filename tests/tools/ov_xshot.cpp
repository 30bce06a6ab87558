// A display helper for the system tests of the lock window, on the display named by $DISPLAY:
//   ov_xshot shot <file.png>      the whole screen (XGetImage) written as PNG
//   ov_xshot find <title>         "x y width height" of the mapped top-level window with that title
//   ov_xshot close <title>        sends that window the close request (WM_DELETE_WINDOW)
//   ov_xshot count <x0,y0,x1,y1> <rrggbb>   the number of screen pixels of that colour in the rectangle
//   ov_xshot owner <selection>    succeeds when a client owns the selection (CLIPBOARD, PRIMARY)
// Exit code 0 on success, 1 when the display or the window is missing, 2 for bad arguments.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::string titleOf(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

std::optional<Window> findWindow(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && titleOf(d, children[i]) == title) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int shot(Display* d, const char* path) {
  const int s = DefaultScreen(d);
  const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  XImage* img =
      XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (img == nullptr) return 1;
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  unsigned char* px = cairo_image_surface_get_data(out);
  const int stride = cairo_image_surface_get_stride(out);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(px + y * stride);
    for (int x = 0; x < w; ++x) row[x] = static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF;
  }
  cairo_surface_mark_dirty(out);
  XDestroyImage(img);
  const cairo_status_t st = cairo_surface_write_to_png(out, path);
  cairo_surface_destroy(out);
  return st == CAIRO_STATUS_SUCCESS ? 0 : 1;
}

// A window that goes away between the tree query and the look at it is skipped, not fatal.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

int count(Display* d, const char* rect, const char* color) {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  unsigned rgb = 0;
  if (std::sscanf(rect, "%d,%d,%d,%d", &x0, &y0, &x1, &y1) != 4 || std::sscanf(color, "%x", &rgb) != 1) return 2;
  if (x1 <= x0 || y1 <= y0) return 2;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x0, y0, static_cast<unsigned>(x1 - x0),
                          static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (img == nullptr) return 1;
  long n = 0;
  for (int y = 0; y < y1 - y0; ++y) {
    for (int x = 0; x < x1 - x0; ++x) n += (XGetPixel(img, x, y) & 0xFFFFFF) == rgb ? 1 : 0;
  }
  XDestroyImage(img);
  std::printf("%ld\n", n);
  return 0;
}

int main(int argc, char** argv) {
  XSetErrorHandler(ignoreXError);
  if (argc == 4 && std::strcmp(argv[1], "count") == 0) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 1;
    const int code = count(d, argv[2], argv[3]);
    XCloseDisplay(d);
    return code;
  }
  if (argc != 3) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const std::string cmd = argv[1];
  int code = 2;
  if (cmd == "shot") {
    code = shot(d, argv[2]);
  } else if (cmd == "owner") {
    code = XGetSelectionOwner(d, XInternAtom(d, argv[2], False)) != None ? 0 : 1;
  } else if (cmd == "find" || cmd == "close") {
    const std::optional<Window> w = findWindow(d, argv[2]);
    if (!w) {
      code = 1;
    } else if (cmd == "find") {
      XWindowAttributes a;
      XGetWindowAttributes(d, *w, &a);
      std::printf("%d %d %d %d\n", a.x, a.y, a.width, a.height);
      code = 0;
    } else {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = *w;
      ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, *w, False, NoEventMask, &ev);
      XSync(d, False);
      code = 0;
    }
  }
  XCloseDisplay(d);
  return code;
}

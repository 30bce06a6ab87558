/*
 * Opens seven window-system and drawing libraries by soname and binds every listed function into
 * one Api table. The first library or symbol that cannot be found ends the load with its error.
 * LoadApi builds the table once and returns that same result, success or failure, to every caller.
 * Lib dereferences it and is valid only after a successful load.
 */
#include "ui/uiapi.h"

#include <memory>
#include <utility>

namespace ov::ui::detail {
namespace {

Result<Api> load() {
  Api a;
  struct Lib {
    dynlib::Library& library;
    const char* soname;
  };
  // Libraries open in the listed order; the first that fails to open returns its error and stops
  // the load.
  for (const Lib& l : {Lib{a.x11, "libX11.so.6"}, Lib{a.xrandr, "libXrandr.so.2"}, Lib{a.xss, "libXss.so.1"},
                       Lib{a.gobject, "libgobject-2.0.so.0"}, Lib{a.cairo, "libcairo.so.2"},
                       Lib{a.pango, "libpango-1.0.so.0"}, Lib{a.pangocairo, "libpangocairo-1.0.so.0"}}) {
    Result<dynlib::Library> opened = dynlib::Library::Open(l.soname);
    if (!opened) return Fail(opened.error());
    l.library = std::move(*opened);
  }
// Each list expands to one Bind per function, using the name both as the field and as the symbol
// looked up in the library the list belongs to.
#define OV_UI_BIND_X11(name) \
  if (Result<void> b = a.x11.Bind(a.name, #name); !b) return Fail(b.error());
  OV_UI_X11_FUNCTIONS(OV_UI_BIND_X11)
#undef OV_UI_BIND_X11
#define OV_UI_BIND_XRANDR(name) \
  if (Result<void> b = a.xrandr.Bind(a.name, #name); !b) return Fail(b.error());
  OV_UI_XRANDR_FUNCTIONS(OV_UI_BIND_XRANDR)
#undef OV_UI_BIND_XRANDR
#define OV_UI_BIND_XSS(name) \
  if (Result<void> b = a.xss.Bind(a.name, #name); !b) return Fail(b.error());
  OV_UI_XSS_FUNCTIONS(OV_UI_BIND_XSS)
#undef OV_UI_BIND_XSS
#define OV_UI_BIND_GOBJECT(name) \
  if (Result<void> b = a.gobject.Bind(a.name, #name); !b) return Fail(b.error());
  OV_UI_GOBJECT_FUNCTIONS(OV_UI_BIND_GOBJECT)
#undef OV_UI_BIND_GOBJECT
#define OV_UI_BIND_CAIRO(name) \
  if (Result<void> b = a.cairo.Bind(a.name, #name); !b) return Fail(b.error());
  OV_UI_CAIRO_FUNCTIONS(OV_UI_BIND_CAIRO)
#undef OV_UI_BIND_CAIRO
#define OV_UI_BIND_PANGO(name) \
  if (Result<void> b = a.pango.Bind(a.name, #name); !b) return Fail(b.error());
  OV_UI_PANGO_FUNCTIONS(OV_UI_BIND_PANGO)
#undef OV_UI_BIND_PANGO
#define OV_UI_BIND_PANGOCAIRO(name) \
  if (Result<void> b = a.pangocairo.Bind(a.name, #name); !b) return Fail(b.error());
  OV_UI_PANGOCAIRO_FUNCTIONS(OV_UI_BIND_PANGOCAIRO)
#undef OV_UI_BIND_PANGOCAIRO
  return a;
}

}  // namespace

const Result<const Api*>& LoadApi() {
  // The result, a failure included, is cached by the static initialiser, so a missing library is
  // never retried.
  static const Result<const Api*> loaded = []() -> Result<const Api*> {
    Result<Api> a = load();
    if (!a) return FailWrap("界面库不可用：", a.error());
    return std::make_unique<Api>(std::move(*a)).release();  // never freed: a window may close as the process ends
  }();
  return loaded;
}

}  // namespace ov::ui::detail

// The functions of the window system and drawing libraries that the UI layer calls, resolved from
// the system's runtime libraries when a window or a canvas is first made (private to the UI layer): a
// program that never shows a window never loads them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include "base/dynlib.h"
#include "base/error.h"

namespace ov::ui::detail {

// The lists stay laid out by hand (the formatter's layout of a run of macro calls is not stable).
// clang-format off
// libX11.so.6
#define OV_UI_X11_FUNCTIONS(F) \
  F(XChangeProperty) F(XCloseDisplay) F(XCloseIM) F(XConvertSelection) F(XCreateGC) F(XCreateIC) F(XCreateImage) \
  F(XCreateWindow) F(XDestroyIC) F(XDestroyWindow) F(XFilterEvent) F(XFlush) F(XFree) F(XFreeGC) F(XGetWindowProperty) \
  F(XInternAtom) F(XLookupString) F(XMapRaised) F(XNextEvent) F(XOpenDisplay) F(XOpenIM) \
  F(XPending) F(XPutImage) F(XSetErrorHandler) F(XSetICFocus) F(XSetIOErrorHandler) \
  F(XSetInputFocus) F(XSetLocaleModifiers) F(XSetWMNormalHints) F(XSetWMProtocols) F(XStoreName) \
  F(Xutf8LookupString)

// libXrandr.so.2
#define OV_UI_XRANDR_FUNCTIONS(F) \
  F(XRRFreeCrtcInfo) F(XRRFreeOutputInfo) F(XRRFreeScreenResources) F(XRRGetCrtcInfo) \
  F(XRRGetOutputInfo) F(XRRGetOutputPrimary) F(XRRGetScreenResourcesCurrent) F(XRRQueryExtension)

// libXss.so.1
#define OV_UI_XSS_FUNCTIONS(F) \
  F(XScreenSaverAllocInfo) F(XScreenSaverQueryExtension) F(XScreenSaverQueryInfo)

// libgobject-2.0.so.0
#define OV_UI_GOBJECT_FUNCTIONS(F) \
  F(g_object_unref)

// libcairo.so.2
#define OV_UI_CAIRO_FUNCTIONS(F) \
  F(cairo_clip) F(cairo_create) F(cairo_destroy) F(cairo_fill) F(cairo_font_options_create) \
  F(cairo_font_options_destroy) F(cairo_font_options_set_antialias) F(cairo_image_surface_create) \
  F(cairo_image_surface_create_for_data) F(cairo_image_surface_create_from_png) \
  F(cairo_image_surface_get_data) F(cairo_image_surface_get_height) \
  F(cairo_image_surface_get_stride) F(cairo_image_surface_get_width) F(cairo_move_to) \
  F(cairo_paint) F(cairo_rectangle) F(cairo_restore) F(cairo_save) F(cairo_set_line_width) \
  F(cairo_set_source_rgb) F(cairo_set_source_surface) F(cairo_status_to_string) F(cairo_stroke) \
  F(cairo_surface_destroy) F(cairo_surface_flush) F(cairo_surface_status) \
  F(cairo_surface_write_to_png)

// libpango-1.0.so.0
#define OV_UI_PANGO_FUNCTIONS(F) \
  F(pango_font_description_free) F(pango_font_description_new) \
  F(pango_font_description_set_absolute_size) F(pango_font_description_set_family) \
  F(pango_font_description_set_weight) F(pango_layout_get_context) F(pango_layout_get_pixel_size) \
  F(pango_layout_set_alignment) F(pango_layout_set_ellipsize) F(pango_layout_set_font_description) \
  F(pango_layout_set_height) F(pango_layout_set_text) F(pango_layout_set_width) \
  F(pango_layout_set_wrap)

// libpangocairo-1.0.so.0
#define OV_UI_PANGOCAIRO_FUNCTIONS(F) \
  F(pango_cairo_context_set_font_options) F(pango_cairo_create_layout) F(pango_cairo_show_layout)
// clang-format on

struct Api {
  // The libraries, kept loaded with the table.

  dynlib::Library x11;
  dynlib::Library xrandr;
  dynlib::Library xss;
  dynlib::Library gobject;
  dynlib::Library cairo;
  dynlib::Library pango;
  dynlib::Library pangocairo;

#define OV_UI_DECLARE(name) decltype(&::name) name = nullptr;
  OV_UI_X11_FUNCTIONS(OV_UI_DECLARE)
  OV_UI_XRANDR_FUNCTIONS(OV_UI_DECLARE)
  OV_UI_XSS_FUNCTIONS(OV_UI_DECLARE)
  OV_UI_GOBJECT_FUNCTIONS(OV_UI_DECLARE)
  OV_UI_CAIRO_FUNCTIONS(OV_UI_DECLARE)
  OV_UI_PANGO_FUNCTIONS(OV_UI_DECLARE)
  OV_UI_PANGOCAIRO_FUNCTIONS(OV_UI_DECLARE)
#undef OV_UI_DECLARE
};

// The table, loaded once (thread-safe); the error names the library or function that is missing.
const Result<const Api*>& LoadApi();

// The loaded table: only after LoadApi succeeded.
inline const Api& Lib() { return **LoadApi(); }

}  // namespace ov::ui::detail

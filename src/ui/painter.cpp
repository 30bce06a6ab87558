/*
 * Draws views into an off-screen cairo RGB24 image through functions loaded at run time, and
 * writes or reads frames as PNG. Impl keeps the surface, the context and one pango layout that
 * every text call re-targets. Text and TextWidth therefore leave that layout with no width limit
 * and no ellipsis for the next call. When LoadApi fails, the canvas holds a zeroed buffer instead,
 * every drawing call returns at once, and Data and Stride describe that buffer.
 */
#include "ui/painter.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/uiapi.h"

namespace ov::ui {

using detail::Lib;

namespace {

// Scales 0–255 channels to cairo's 0.0–1.0, e.g. 128 becomes about 0.502.
void setColor(cairo_t* cr, Rgb c) { Lib().cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

struct FontDeleter {
  void operator()(PangoFontDescription* d) const { Lib().pango_font_description_free(d); }
};
using FontPtr = std::unique_ptr<PangoFontDescription, FontDeleter>;

// The size is absolute, in pixels times PANGO_SCALE; a px below 1 is raised to 1, so px 0 draws at
// 1 pixel.
FontPtr describe(const Font& f) {
  FontPtr d(Lib().pango_font_description_new());
  Lib().pango_font_description_set_family(d.get(), std::string(f.mono ? kMonoFamilies : kFontFamilies).c_str());
  Lib().pango_font_description_set_weight(d.get(), f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  Lib().pango_font_description_set_absolute_size(d.get(), std::max(1, f.px) * PANGO_SCALE);
  return d;
}

}  // namespace

// Without the drawing libraries a canvas draws nothing and its frame stays black (blank), so that
// no caller can crash on it; whoever shows it has already failed to open the display.
struct ImageCanvas::Impl {
  // width × height × 4 zero bytes, matching the 4-byte RGB24 pixel and the width × 4 stride that
  // Stride reports here.
  std::vector<std::uint8_t> blank;  // the frame when the libraries cannot be loaded
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoLayout* layout = nullptr;
  // Keyed by size, bold and mono; each description is made once and freed by FontDeleter together
  // with Impl.
  std::map<std::tuple<int, bool, bool>, FontPtr> fonts;

  // Released in the reverse order of creation: layout, then context, then surface.
  ~Impl() {
    if (layout != nullptr) Lib().g_object_unref(layout);
    if (cr != nullptr) Lib().cairo_destroy(cr);
    if (surface != nullptr) Lib().cairo_surface_destroy(surface);
  }

  // operator[] inserts an empty slot on first use, which describe then fills; later calls reuse
  // it.
  const PangoFontDescription* font(const Font& f) {
    auto& slot = fonts[{f.px, f.bold, f.mono}];
    if (!slot) slot = describe(f);
    return slot.get();
  }

  // The layout set to the text (plain text, never markup) in the font.
  PangoLayout* set(std::string_view text, const Font& f) {
    Lib().pango_layout_set_font_description(layout, font(f));
    Lib().pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return layout;
  }
};

// Sizes below 1 are raised to 1 so neither the surface nor the blank buffer is empty, e.g. (0, 10)
// gives 1×10 and a 40-byte blank frame.
ImageCanvas::ImageCanvas(int width, int height)
    : width_(std::max(1, width)), height_(std::max(1, height)), impl_(std::make_unique<Impl>()) {
  if (!detail::LoadApi()) {
    impl_->blank.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
    return;
  }
  impl_->surface = Lib().cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
  impl_->cr = Lib().cairo_create(impl_->surface);
  impl_->layout = Lib().pango_cairo_create_layout(impl_->cr);
  // Gray antialiasing applies to every text drawn through the layout's context.
  cairo_font_options_t* fo = Lib().cairo_font_options_create();
  Lib().cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  Lib().pango_cairo_context_set_font_options(Lib().pango_layout_get_context(impl_->layout), fo);
  Lib().cairo_font_options_destroy(fo);
}

ImageCanvas::~ImageCanvas() = default;

// Does nothing when the libraries did not load.
void ImageCanvas::Fill(const Rect& r, Rgb color) {
  cairo_t* cr = impl_->cr;
  if (cr == nullptr) return;
  setColor(cr, color);
  Lib().cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  Lib().cairo_fill(cr);
}

void ImageCanvas::Outline(const Rect& r, Rgb color) {
  cairo_t* cr = impl_->cr;
  if (cr == nullptr) return;
  setColor(cr, color);
  Lib().cairo_set_line_width(cr, 1);
  // The half-pixel offset centres the 1-pixel line on the edge pixels instead of splitting it
  // across two; shrinking by 1 keeps the right and bottom edges inside r. Example: left 0, width
  // 10 strokes x 0.5 to 9.5, covering pixels 0 to 9.
  Lib().cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.Width() - 1, r.Height() - 1);
  Lib().cairo_stroke(cr);
}

void ImageCanvas::Text(const Rect& r, std::string_view text, const TextStyle& s) {
  // An empty rectangle, empty text or missing libraries draw nothing.
  if (r.Width() <= 0 || r.Height() <= 0 || text.empty() || impl_->layout == nullptr) return;
  cairo_t* cr = impl_->cr;
  PangoLayout* layout = impl_->set(text, s.font);
  // The width limit is in pango units, not pixels.
  Lib().pango_layout_set_width(layout, r.Width() * PANGO_SCALE);
  Lib().pango_layout_set_alignment(layout, s.align == Align::Center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  // Wrapped text breaks at words, or inside words when needed, and has unlimited height; unwrapped
  // text is cut to one line ending in an ellipsis.
  if (s.wrap) {
    Lib().pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    Lib().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
    Lib().pango_layout_set_height(layout, -1);
  } else {
    Lib().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    Lib().pango_layout_set_height(layout, 0);  // one line
  }
  int w = 0, h = 0;
  Lib().pango_layout_get_pixel_size(layout, &w, &h);
  // Unwrapped text is centred vertically: top 10, height 30 and a text height of 18 give y = 16.
  // Wrapped text starts at the top, and the clip cuts off what overflows.
  const int y = s.wrap ? r.top : r.top + (r.Height() - h) / 2;
  // The clip confines the text to r; restore removes it so that later Fill and Outline calls are
  // not clipped.
  Lib().cairo_save(cr);
  Lib().cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  Lib().cairo_clip(cr);
  setColor(cr, s.color);
  Lib().cairo_move_to(cr, r.left, y);
  Lib().pango_cairo_show_layout(cr, layout);
  Lib().cairo_restore(cr);
  // Resets the shared layout so that the next Text or TextWidth call starts unbounded.
  Lib().pango_layout_set_width(layout, -1);
  Lib().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
}

// The natural one-line pixel width with no limit, or 0 without the libraries.
int ImageCanvas::TextWidth(std::string_view text, const Font& font) {
  if (impl_->layout == nullptr) return 0;
  PangoLayout* layout = impl_->set(text, font);
  Lib().pango_layout_set_width(layout, -1);
  Lib().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  int w = 0, h = 0;
  Lib().pango_layout_get_pixel_size(layout, &w, &h);
  return w;
}

const std::uint8_t* ImageCanvas::Data() {
  if (impl_->surface == nullptr) return impl_->blank.data();
  // Flushing makes pending cairo drawing visible in the memory returned.
  Lib().cairo_surface_flush(impl_->surface);
  return Lib().cairo_image_surface_get_data(impl_->surface);
}

int ImageCanvas::Stride() const {
  // Cairo's stride can exceed width × 4, so rows must be stepped by this value.
  return impl_->surface == nullptr ? width_ * 4 : Lib().cairo_image_surface_get_stride(impl_->surface);
}

Rgb ImageCanvas::Pixel(int x, int y) {
  // Out-of-range coordinates give a default Rgb.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const std::uint8_t* row = Data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(Stride());
  std::uint32_t v = 0;
  std::memcpy(&v, row + static_cast<std::size_t>(x) * 4, 4);
  // Red is in bits 16–23, green in 8–15 and blue in 0–7 of the native 32-bit pixel.
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Result<void> ImageCanvas::WritePng(const std::string& path) {
  // Without the libraries, the load error is returned and nothing is written.
  if (const Result<const detail::Api*>& loaded = detail::LoadApi(); !loaded) return Fail(loaded.error());
  Lib().cairo_surface_flush(impl_->surface);
  const cairo_status_t st = Lib().cairo_surface_write_to_png(impl_->surface, path.c_str());
  if (st != CAIRO_STATUS_SUCCESS) return Fail(Error("写入截图失败 " + path + "：" + Lib().cairo_status_to_string(st)));
  return {};
}

// The PNG is painted onto a surface wrapping the new canvas's own memory with its stride, which
// converts the PNG's pixel format into the canvas's RGB24 layout.
Result<std::unique_ptr<ImageCanvas>> ReadPng(const std::string& path) {
  if (const Result<const detail::Api*>& loaded = detail::LoadApi(); !loaded) return Fail(loaded.error());
  cairo_surface_t* s = Lib().cairo_image_surface_create_from_png(path.c_str());
  // Cairo signals a failed read through the surface status, so the surface is checked and
  // destroyed on failure.
  if (Lib().cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    const std::string why = Lib().cairo_status_to_string(Lib().cairo_surface_status(s));
    Lib().cairo_surface_destroy(s);
    return Fail(Error("读取截图失败 " + path + "：" + why));
  }
  auto canvas =
      std::make_unique<ImageCanvas>(Lib().cairo_image_surface_get_width(s), Lib().cairo_image_surface_get_height(s));
  cairo_t* cr = Lib().cairo_create(s);
  Lib().cairo_destroy(cr);
  {
    cairo_surface_t* dst =
        Lib().cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(canvas->Data()), CAIRO_FORMAT_RGB24,
                                                  canvas->Width(), canvas->Height(), canvas->Stride());
    cairo_t* c = Lib().cairo_create(dst);
    Lib().cairo_set_source_surface(c, s, 0, 0);
    Lib().cairo_paint(c);
    Lib().cairo_destroy(c);
    // Only the wrapper goes here; the pixels stay owned by the canvas.
    Lib().cairo_surface_destroy(dst);
  }
  // The decoded PNG is no longer needed once it has been painted into the canvas.
  Lib().cairo_surface_destroy(s);
  return canvas;
}

}  // namespace ov::ui

#include "ui/painter.h"


#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/uiapi.h"

namespace ov::ui {

using detail::api;

namespace {

void setColor(cairo_t* cr, Rgb c) { api().cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

struct FontDeleter {
  void operator()(PangoFontDescription* d) const { api().pango_font_description_free(d); }
};
using FontPtr = std::unique_ptr<PangoFontDescription, FontDeleter>;

FontPtr describe(const Font& f) {
  FontPtr d(api().pango_font_description_new());
  api().pango_font_description_set_family(d.get(), std::string(f.mono ? kMonoFamilies : kFontFamilies).c_str());
  api().pango_font_description_set_weight(d.get(), f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  api().pango_font_description_set_absolute_size(d.get(), std::max(1, f.px) * PANGO_SCALE);
  return d;
}

}  // namespace

// Without the drawing libraries a canvas draws nothing and its frame stays black (blank), so that
// no caller can crash on it; whoever shows it has already failed to open the display.
struct ImageCanvas::Impl {
  std::vector<std::uint8_t> blank;  // the frame when the libraries cannot be loaded
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoLayout* layout = nullptr;
  std::map<std::tuple<int, bool, bool>, FontPtr> fonts;

  ~Impl() {
    if (layout != nullptr) api().g_object_unref(layout);
    if (cr != nullptr) api().cairo_destroy(cr);
    if (surface != nullptr) api().cairo_surface_destroy(surface);
  }

  const PangoFontDescription* font(const Font& f) {
    auto& slot = fonts[{f.px, f.bold, f.mono}];
    if (!slot) slot = describe(f);
    return slot.get();
  }

  // The layout set to the text (plain text, never markup) in the font.
  PangoLayout* set(std::string_view text, const Font& f) {
    api().pango_layout_set_font_description(layout, font(f));
    api().pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return layout;
  }
};

ImageCanvas::ImageCanvas(int width, int height)
    : width_(std::max(1, width)), height_(std::max(1, height)), impl_(std::make_unique<Impl>()) {
  if (!detail::LoadApi()) {
    impl_->blank.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
    return;
  }
  impl_->surface = api().cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
  impl_->cr = api().cairo_create(impl_->surface);
  impl_->layout = api().pango_cairo_create_layout(impl_->cr);
  cairo_font_options_t* fo = api().cairo_font_options_create();
  api().cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  api().pango_cairo_context_set_font_options(api().pango_layout_get_context(impl_->layout), fo);
  api().cairo_font_options_destroy(fo);
}

ImageCanvas::~ImageCanvas() = default;

void ImageCanvas::Fill(const Rect& r, Rgb color) {
  cairo_t* cr = impl_->cr;
  if (cr == nullptr) return;
  setColor(cr, color);
  api().cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  api().cairo_fill(cr);
}

void ImageCanvas::Outline(const Rect& r, Rgb color) {
  cairo_t* cr = impl_->cr;
  if (cr == nullptr) return;
  setColor(cr, color);
  api().cairo_set_line_width(cr, 1);
  api().cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.Width() - 1, r.Height() - 1);
  api().cairo_stroke(cr);
}

void ImageCanvas::Text(const Rect& r, std::string_view text, const TextStyle& s) {
  if (r.Width() <= 0 || r.Height() <= 0 || text.empty() || impl_->layout == nullptr) return;
  cairo_t* cr = impl_->cr;
  PangoLayout* layout = impl_->set(text, s.font);
  api().pango_layout_set_width(layout, r.Width() * PANGO_SCALE);
  api().pango_layout_set_alignment(layout, s.align == Align::Center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  if (s.wrap) {
    api().pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    api().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
    api().pango_layout_set_height(layout, -1);
  } else {
    api().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    api().pango_layout_set_height(layout, 0);  // one line
  }
  int w = 0, h = 0;
  api().pango_layout_get_pixel_size(layout, &w, &h);
  const int y = s.wrap ? r.top : r.top + (r.Height() - h) / 2;
  api().cairo_save(cr);
  api().cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  api().cairo_clip(cr);
  setColor(cr, s.color);
  api().cairo_move_to(cr, r.left, y);
  api().pango_cairo_show_layout(cr, layout);
  api().cairo_restore(cr);
  api().pango_layout_set_width(layout, -1);
  api().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
}

int ImageCanvas::TextWidth(std::string_view text, const Font& font) {
  if (impl_->layout == nullptr) return 0;
  PangoLayout* layout = impl_->set(text, font);
  api().pango_layout_set_width(layout, -1);
  api().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  int w = 0, h = 0;
  api().pango_layout_get_pixel_size(layout, &w, &h);
  return w;
}

const std::uint8_t* ImageCanvas::Data() {
  if (impl_->surface == nullptr) return impl_->blank.data();
  api().cairo_surface_flush(impl_->surface);
  return api().cairo_image_surface_get_data(impl_->surface);
}

int ImageCanvas::Stride() const {
  return impl_->surface == nullptr ? width_ * 4 : api().cairo_image_surface_get_stride(impl_->surface);
}

Rgb ImageCanvas::Pixel(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const std::uint8_t* row = Data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(Stride());
  std::uint32_t v = 0;
  std::memcpy(&v, row + static_cast<std::size_t>(x) * 4, 4);
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Result<void> ImageCanvas::WritePng(const std::string& path) {
  if (const Result<const detail::Api*>& loaded = detail::LoadApi(); !loaded) return Fail(loaded.error());
  api().cairo_surface_flush(impl_->surface);
  const cairo_status_t st = api().cairo_surface_write_to_png(impl_->surface, path.c_str());
  if (st != CAIRO_STATUS_SUCCESS) return Fail(Error("写入截图失败 " + path + "：" + api().cairo_status_to_string(st)));
  return {};
}

Result<std::unique_ptr<ImageCanvas>> ReadPng(const std::string& path) {
  if (const Result<const detail::Api*>& loaded = detail::LoadApi(); !loaded) return Fail(loaded.error());
  cairo_surface_t* s = api().cairo_image_surface_create_from_png(path.c_str());
  if (api().cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    const std::string why = api().cairo_status_to_string(api().cairo_surface_status(s));
    api().cairo_surface_destroy(s);
    return Fail(Error("读取截图失败 " + path + "：" + why));
  }
  auto canvas = std::make_unique<ImageCanvas>(api().cairo_image_surface_get_width(s), api().cairo_image_surface_get_height(s));
  cairo_t* cr = api().cairo_create(s);
  api().cairo_destroy(cr);
  {
    cairo_surface_t* dst = api().cairo_image_surface_create_for_data(
        const_cast<std::uint8_t*>(canvas->Data()), CAIRO_FORMAT_RGB24, canvas->Width(), canvas->Height(), canvas->Stride());
    cairo_t* c = api().cairo_create(dst);
    api().cairo_set_source_surface(c, s, 0, 0);
    api().cairo_paint(c);
    api().cairo_destroy(c);
    api().cairo_surface_destroy(dst);
  }
  api().cairo_surface_destroy(s);
  return canvas;
}

}  // namespace ov::ui

// The painter: a Canvas over a cairo image surface (32-bit pixels, one frame), text through pango with
// fontconfig's fallback, so Chinese text finds a CJK font whatever family was asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "uiview/canvas.h"

namespace ov::ui {

// The font families asked for, in order; fontconfig falls back beyond them.
inline constexpr std::string_view kFontFamilies = "Microsoft YaHei,WenQuanYi Micro Hei,sans-serif";
inline constexpr std::string_view kMonoFamilies = "Consolas,DejaVu Sans Mono,WenQuanYi Micro Hei Mono,monospace";

class ImageCanvas final : public Canvas {
 public:
  ImageCanvas(int width, int height);
  ~ImageCanvas() override;
  ImageCanvas(const ImageCanvas&) = delete;
  ImageCanvas& operator=(const ImageCanvas&) = delete;

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void Fill(const Rect& r, Rgb color) override;
  void Outline(const Rect& r, Rgb color) override;
  void Text(const Rect& r, std::string_view text, const TextStyle& style) override;
  int TextWidth(std::string_view text, const Font& font) override;

  // The frame: rows of Stride() bytes, each pixel 0x00RRGGBB in native byte order.
  const std::uint8_t* Data();
  int Stride() const;
  Rgb Pixel(int x, int y);
  Result<void> WritePng(const std::string& path);

 private:
  struct Impl;
  int width_, height_;
  std::unique_ptr<Impl> impl_;
};

// Reads a PNG into a canvas of its size (tests looking at screenshots).
Result<std::unique_ptr<ImageCanvas>> ReadPng(const std::string& path);

}  // namespace ov::ui

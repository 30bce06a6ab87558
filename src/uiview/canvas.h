// What a view draws on and measures with: rectangles, 1-pixel outlines and plain text (never markup)
// in a font given by its character height in pixels. The painter (painter.h) draws onto an image
// surface; tests may give a view a measurer of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A rectangle from (left, top) to (right, bottom), right and bottom exclusive when filled.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  // Whether the point lies inside, the border pixels on all four sides included.
  bool Contains(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
  bool operator==(const Rect&) const = default;
};

struct Font {
  int px = 12;        // character height in pixels
  bool bold = false;  // weight 700, else 400
  bool mono = false;  // a fixed-width family first (codes, step lists), else the proportional ones
  bool operator==(const Font&) const = default;
};

enum class Align { Left, Center };

struct TextStyle {
  Font font;
  Rgb color;
  Align align = Align::Left;
  // false: one line, vertically centred, cut with an ending ellipsis when too long;
  // true: wrapped at word boundaries from the top of the rectangle, clipped to it.
  bool wrap = false;
};

class Measurer {
 public:
  virtual ~Measurer() = default;
  // The width in pixels of the text on one line.
  virtual int TextWidth(std::string_view text, const Font& font) = 0;
};

class Canvas : public Measurer {
 public:
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void Fill(const Rect& r, Rgb color) = 0;
  // A 1-pixel outline along the inside of the rectangle, no fill.
  virtual void Outline(const Rect& r, Rgb color) = 0;
  virtual void Text(const Rect& r, std::string_view text, const TextStyle& style) = 0;
};

}  // namespace ov::ui

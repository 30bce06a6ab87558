/*
 * Serves the seat map's page and icons from the embedded files by exact name; an icon is only
 * looked up when its name is one of the eight allowed.
 */
#include "clientgw/seatmap_assets.h"

#include <algorithm>
#include <array>

#include "clientgw/embedded.h"

namespace ov::clientgw {
namespace {

constexpr std::string_view kPageName = "seatmap.html";
constexpr std::array<std::string_view, 8> kIconNames = {"all",       "jwt_pconline", "jwt_pcoffline", "letter",
                                                        "myPositon", "smoke",        "staircase",     "toliet"};

std::optional<std::string_view> Find(std::string_view name) {
  for (const EmbeddedFile& file : SeatmapFiles()) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace

// Empty when the embedded files hold no page of that name.
std::string_view SeatmapPage() { return Find(kPageName).value_or(std::string_view{}); }

std::optional<std::string_view> BuiltinIcon(std::string_view name) {
  if (std::find(kIconNames.begin(), kIconNames.end(), name) == kIconNames.end()) return std::nullopt;
  return Find(name);
}

}  // namespace ov::clientgw

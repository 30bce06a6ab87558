// The seat map's embedded files: the page and the eight built-in icons, compiled into the agent.
#pragma once

#include <optional>
#include <string_view>

namespace ov::clientgw {

// The seat-map page: one self-contained HTML document, the same bytes on every call.
std::string_view SeatmapPage();

// The PNG bytes of the built-in icon `name` (one of all, jwt_pconline, jwt_pcoffline, letter,
// myPositon, smoke, staircase, toliet, spelled exactly so); nullopt for any other name.
std::optional<std::string_view> BuiltinIcon(std::string_view name);

}  // namespace ov::clientgw

// The files that the build embeds into the module (cmake/EmbedFiles.cmake writes their source).
#pragma once

#include <span>
#include <string_view>

namespace ov::clientgw {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// The seat map's page ("seatmap.html") and icons (keyed by their names), generated at build time.
std::span<const EmbeddedFile> SeatmapFiles();

}  // namespace ov::clientgw

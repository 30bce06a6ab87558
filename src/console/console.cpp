/*
 * Formats the operator texts the commands share: server-type labels, device and café descriptions,
 * and the failure line written to a given stream.
 */
#include "console/console.h"

#include <fmt/format.h>

#include <ostream>

namespace ov::console {

std::string ServerTypeLabel(std::string_view serverType) {
  if (serverType == "game_main") return "游戏主服务器";
  if (serverType == "game_backup") return "游戏副服务器";
  if (serverType == "billing") return "计费服务器";
  if (serverType == "office") return "超市办公机";
  if (serverType == "other") return "其他服务器";
  if (serverType.empty()) return "服务器";
  return std::string(serverType);
}

std::string DeviceDesc(std::string_view serverType) { return "【服务器】" + ServerTypeLabel(serverType); }

// Examples: 12 with an empty name gives "#12"; 12 with name X gives "#12 X".
std::string CafeDesc(std::int64_t cafeId, std::string_view cafeName) {
  if (cafeName.empty()) return fmt::format("#{}", cafeId);
  return fmt::format("#{} {}", cafeId, cafeName);
}

void Fatal(std::ostream& out, std::string_view what, const Error& err) {
  out << "  × " << what << "：" << err.Message() << "\n";
}

}  // namespace ov::console

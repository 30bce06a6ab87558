// The streams a command talks to (the operator's input, its output and the flag parser's complaints)
// and the operator texts that the commands and the enrollment dialogue share: server-type labels,
// café and device descriptions, the console failure line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::console {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The arguments after the command word.
using Args = std::vector<std::string>;

// The agent's own label of a server type ("游戏主服务器", ...); "服务器" when empty, the word itself
// when unknown.
std::string ServerTypeLabel(std::string_view serverType);
// "【服务器】" followed by the label.
std::string DeviceDesc(std::string_view serverType);
// "#<id> <name>", or "#<id>" when the name is empty.
std::string CafeDesc(std::int64_t cafeId, std::string_view cafeName);

// The console failure line "  × <what>：<err>" and a line break.
void Fatal(std::ostream& out, std::string_view what, const Error& err);

}  // namespace ov::console

// Looks at the process's log from the unit tests (header-only: only the runners that include it
// need the log module, which they link already).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logx/logx.h"

namespace ov::testutil {

// The last n entries of the log in use (sealed entries opened), a line feed after each.
inline std::string LogText(int n = 1000) {
  std::string all;
  for (const std::string& line : logx::Tail(n)) all += line + "\n";
  return all;
}

// The entries among the last n that hold the text, without their time stamps ("[INFO] ...").
inline std::vector<std::string> LogEntries(std::string_view containing, int n = 1000) {
  std::vector<std::string> out;
  for (const std::string& line : logx::Tail(n)) {
    const std::size_t level = line.find('[');
    if (line.find(containing) != std::string::npos)
      out.push_back(level == std::string::npos ? line : line.substr(level));
  }
  return out;
}

}  // namespace ov::testutil

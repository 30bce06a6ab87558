// The streams a command talks to: the operator's input, its output and the flag parser's complaints.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ov::cli {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The arguments after the command word.
using Args = std::vector<std::string>;

}  // namespace ov::cli

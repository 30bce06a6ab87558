#include "platform/cmdline.h"

namespace ov::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The program name from the start of line; pos ends on the blank or tab after it (or the end).
std::string programName(std::string_view line, std::size_t& pos) {
  std::string name;
  bool quoted = false;
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && isBlank(c)) break;
    name += c;
  }
  return name;
}

// One argument starting at pos (not a blank); pos ends after it.
std::string argument(std::string_view line, std::size_t& pos) {
  std::string arg;
  bool quoted = false;
  while (pos < line.size()) {
    std::size_t backslashes = 0;
    while (pos < line.size() && line[pos] == '\\') {
      ++backslashes;
      ++pos;
    }
    if (pos < line.size() && line[pos] == '"') {
      arg.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        arg += '"';  // escaped quote
        ++pos;
      } else if (quoted && pos + 1 < line.size() && line[pos + 1] == '"') {
        arg += '"';  // "" inside quotes
        pos += 2;
      } else {
        quoted = !quoted;
        ++pos;
      }
      continue;
    }
    arg.append(backslashes, '\\');
    if (pos >= line.size() || (!quoted && isBlank(line[pos]))) break;
    arg += line[pos++];
  }
  return arg;
}

}  // namespace

std::vector<std::string> ParseCommandLine(std::string_view commandLine) {
  const std::string_view line = commandLine.substr(0, commandLine.find('\0'));
  std::size_t pos = 0;
  std::vector<std::string> argv{programName(line, pos)};
  for (;;) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos >= line.size()) break;
    argv.push_back(argument(line, pos));
  }
  return argv;
}

}  // namespace ov::platform

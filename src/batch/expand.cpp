// The batch interpreter's percent expansion: variables (with %date%, %time%, %errorlevel%, %cd% and
// %random%) and the parameters of a batch file with their modifiers.
#include <algorithm>

#include "base/gotext.h"
#include "batch/interp.h"

namespace ov::batch::detail {

const std::string* Interpreter::lookup(std::string_view name) const {
  auto it = vars_.find(gotext::ToLowerASCII(name));
  return it == vars_.end() ? nullptr : &it->second.second;
}

std::optional<std::string> Interpreter::variable(std::string_view name) {
  if (const std::string* v = lookup(name)) return *v;
  const std::string key = gotext::ToLowerASCII(name);
  if (key == "date") return DateText(fac_.Now());
  if (key == "time") return TimeText(fac_.Now());
  if (key == "errorlevel") return std::to_string(errorlevel_);
  if (key == "cd") return cwd_;
  if (key == "random") return std::to_string(rng_() % 32768);
  return std::nullopt;
}

std::string Interpreter::param(std::size_t n) const {
  return n < script_.args.size() ? script_.args[n] : std::string();
}

// %~<mods>N: the parameter without quotes, or the parts of its full path that the modifiers name.
std::string Interpreter::paramWith(std::string_view mods, std::size_t n) const {
  std::string value = param(n);
  value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
  if (mods.empty() || value.empty()) return value;
  const std::string full = FullPath(cwd_, value);
  const bool all = mods.find('f') != std::string_view::npos;
  const std::size_t volume = DriveForm(full) ? 2 : 0;
  const std::size_t lastSep = full.find_last_of("/\\");
  const std::size_t dirEnd = lastSep == std::string::npos || lastSep < volume ? volume : lastSep + 1;
  const std::string file = full.substr(dirEnd);
  const std::size_t dot = file.rfind('.');
  std::string out;
  if (all || mods.find('d') != std::string_view::npos) out += full.substr(0, volume);
  if (all || mods.find('p') != std::string_view::npos) out += full.substr(volume, dirEnd - volume);
  if (all || mods.find('n') != std::string_view::npos) out += file.substr(0, dot);
  if ((all || mods.find('x') != std::string_view::npos) && dot != std::string::npos) out += file.substr(dot);
  return out;
}

// Percent expansion of one line. In a batch file: %% is %, %N and %~N the parameters, an undefined
// variable is empty and a lone % is dropped; on a command line only defined variables expand.
std::string Interpreter::expand(std::string_view line, bool batch) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (batch && i + 1 < line.size()) {
      const char nx = line[i + 1];
      if (nx == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (nx >= '0' && nx <= '9') {
        out += param(static_cast<std::size_t>(nx - '0'));
        ++i;
        continue;
      }
      if (nx == '*') {
        out += script_.allParams;
        ++i;
        continue;
      }
      if (nx == '~') {
        std::size_t j = i + 2;
        while (j < line.size() && std::string_view("fdpnxsatzFDPNXSATZ").find(line[j]) != std::string_view::npos) ++j;
        if (j < line.size() && line[j] >= '0' && line[j] <= '9') {
          out +=
              paramWith(gotext::ToLowerASCII(line.substr(i + 2, j - i - 2)), static_cast<std::size_t>(line[j] - '0'));
          i = j;
          continue;
        }
      }
    }
    const std::size_t close = line.find('%', i + 1);
    if (close == std::string_view::npos) {
      if (!batch) out += c;
      continue;
    }
    const std::string_view name = line.substr(i + 1, close - i - 1);
    if (std::optional<std::string> v = name.empty() ? std::nullopt : variable(name)) {
      out += *v;
      i = close;
    } else if (batch) {
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ov::batch::detail

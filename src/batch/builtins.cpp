// The batch interpreter's built-in commands: echo, set (set /a through arith.cpp), cd,
// setlocal, endlocal and shift.
#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/gotext.h"
#include "batch/interp.h"

namespace ov::batch::detail {

// A blank or empty rest prints the echo state. Otherwise rest[0] is the one character that follows
// the word "echo", and it is never printed: "echo." prints an empty line, and "echo  hi" prints "
// hi" because only the first blank is dropped.
void Interpreter::echo(std::string_view rest, Io& io) {
  if (TrimBlanks(rest).empty()) {
    Write(io.out, echoOn_ ? "ECHO is on.\r\n" : "ECHO is off.\r\n");
    return;
  }
  const std::string_view said = rest.substr(1);
  // "on" and "off" switch the setting only when a blank separates them from "echo", so "echo.off"
  // prints "off".
  if (IsBlank(rest[0])) {
    const std::string word = gotext::ToLowerASCII(TrimBlanks(said));
    if (word == "on" || word == "off") {
      echoOn_ = word == "on";
      return;
    }
  }
  Write(io.out, std::string(said) + std::string(kCrLf));
}

void Interpreter::set(std::string_view rest, Io& io) {
  std::string_view s = rest.substr(SkipBlanks(rest, 0));
  // "/a" counts as the switch only when the text ends there or a blank or quote follows, so "set
  // /abc=1" is handled as a plain assignment to the name "/abc".
  if (s.size() >= 2 && gotext::EqualFoldASCII(s.substr(0, 2), "/a") &&
      (s.size() == 2 || IsBlank(s[2]) || s[2] == '"')) {
    setArithmetic(s.substr(2), io);
    return;
  }
  std::string content;
  // In the quoted form the content runs from the first quote to the last one, and text after the
  // last quote is dropped: set "A=1" x stores A as 1. An opening quote with no closing one takes
  // the rest of the line.
  if (!s.empty() && s[0] == '"') {
    const std::size_t last = s.rfind('"');
    content = last == 0 ? std::string(s.substr(1)) : std::string(s.substr(1, last - 1));
  } else {
    content = std::string(s);
  }
  // The listing follows the order of vars_, which is keyed by the lower-case name, and shows each
  // name as it was spelled when last set.
  if (TrimBlanks(content).empty()) {
    std::string all;
    for (const auto& [key, nv] : vars_) all += nv.first + "=" + nv.second + std::string(kCrLf);
    Write(io.out, all);
    return;
  }
  const std::size_t eq = content.find('=');
  // Without "=", the text is a prefix matched against the lower-case keys, so "set pa" lists PATH.
  // No match prints an error and sets errorlevel 1.
  if (eq == std::string::npos) {
    const std::string prefix = gotext::ToLowerASCII(TrimBlanks(content));
    std::string shown;
    for (const auto& [key, nv] : vars_) {
      if (key.starts_with(prefix)) shown += nv.first + "=" + nv.second + std::string(kCrLf);
    }
    if (shown.empty()) {
      Write(io.err, "Environment variable " + TrimBlanks(content) + " not defined\r\n");
      setLevel(1);
      return;
    }
    Write(io.out, shown);
    return;
  }
  if (eq == 0) return syntaxError(io);
  // Blanks are kept on both sides of "=", so "set A =1" defines the name "A " rather than "A".
  const std::string name = content.substr(0, eq);
  const std::string value = content.substr(eq + 1);
  if (value.empty()) {
    vars_.erase(gotext::ToLowerASCII(name));
  } else {
    vars_[gotext::ToLowerASCII(name)] = {name, value};
  }
}

// Quotes are removed wherever they stand, so set /a "x=1+2" evaluates x=1+2. EvaluateArithmetic
// returns the error text, and an empty text means success.
void Interpreter::setArithmetic(std::string_view expression, Io& io) {
  std::string text(expression);
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  if (TrimBlanks(text).empty()) return syntaxError(io);
  const std::string error = EvaluateArithmetic(text, vars_);
  if (!error.empty()) {
    Write(io.err, error + std::string(kCrLf));
    setLevel(1);
  }
}

void Interpreter::cd(std::string_view rest, Io& io) {
  std::string arg = TrimBlanks(rest);
  if (arg.size() >= 2 && gotext::EqualFoldASCII(arg.substr(0, 2), "/d") && (arg.size() == 2 || IsBlank(arg[2])))
    arg = TrimBlanks(arg.substr(2));
  arg.erase(std::remove(arg.begin(), arg.end(), '"'), arg.end());
  if (arg.empty()) {
    Write(io.out, cwd_ + std::string(kCrLf));
    return;
  }
  // The argument is resolved against cwd_ and normalised lexically, so "a/../b" becomes "b" before
  // the folder is checked.
  const std::string target = std::filesystem::path(ResolvePath(cwd_, arg)).lexically_normal().string();
  if (!files::IsDir(target)) {
    Write(io.err, "The system cannot find the path specified.\r\n");
    setLevel(1);
    return;
  }
  // The trailing separator that normalisation can leave, as in "x/", is removed, but a lone "/" is
  // kept as the root.
  cwd_ = target.size() > 1 && target.back() == '/' ? target.substr(0, target.size() - 1) : target;
}

void Interpreter::setLocal(std::string_view /*rest*/, Io& /*io*/) {
  // setlocal outside a script saves nothing, so the saved_ stack only grows while a script is
  // running.
  if (script_.active) saved_.push_back(Saved{vars_, cwd_});
}

// Precondition: saved_ must not be empty; endLocalCmd checks this before the call.
void Interpreter::endLocal() {
  vars_ = std::move(saved_.back().vars);
  cwd_ = std::move(saved_.back().cwd);
  saved_.pop_back();
}

void Interpreter::endLocalCmd(std::string_view /*rest*/, Io& /*io*/) {
  if (!saved_.empty()) endLocal();
}

void Interpreter::shift(std::string_view /*rest*/, Io& /*io*/) {
  if (script_.active && !script_.args.empty()) script_.args.erase(script_.args.begin());
}

}  // namespace ov::batch::detail

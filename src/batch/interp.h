// The batch interpreter's state and its parts, shared by the files that implement them by concern:
//   parse.cpp     the marking of a line (quotes and "^"), blanks, keywords and integers;
//   expand.cpp    percent expansion (variables and parameters);
//   flow.cpp      the script's flow: lines, labels and goto, the split of a line into pipelines and
//                 commands, if, exit;
//   redirect.cpp  redirections and the dispatch of one simple command;
//   builtins.cpp  the built-in commands (echo, set, cd, setlocal, endlocal, shift);
//   arith.cpp     the expressions of set /a;
//   spawn.cpp     programs started by path;
//   interp.cpp    the interpreter's set-up and the entry points of batch.h (entry.cpp: Main and the
//                 running system's facilities).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "batch/internal.h"

namespace ov::batch::detail {

inline constexpr int kNotRecognized = 9009;
// The deepest nesting of if commands in one line and of operators in one set /a expression.
inline constexpr int kMaxNesting = 200;

// ---- Parsing ---------------------------------------------------------------------------------------

bool IsBlank(char c);

// A command line after expansion: each character with whether it may act as an operator (outside
// double quotes and not escaped by "^").
struct Marked {
  std::string s;
  std::vector<bool> op;

  std::size_t Size() const { return s.size(); }
  bool Special(std::size_t i, char c) const { return i < s.size() && op[i] && s[i] == c; }
  Marked Sub(std::size_t from, std::size_t to = std::string::npos) const;
};
Marked Mark(std::string_view text);

std::size_t SkipBlanks(std::string_view s, std::size_t i);
// Leading blanks and "@" signs.
std::size_t SkipPrefix(std::string_view s, std::size_t i = 0);
// Whether the word at i is kw followed by a blank or the end.
bool KeywordAt(std::string_view s, std::size_t i, std::string_view kw);
// An integer as cmd reads one: optional sign, then decimal, 0x hex or 0 octal digits, all of the text.
std::optional<std::int64_t> ParseInteger(std::string_view t);
// The value as a 32-bit integer (cmd's arithmetic wraps).
std::int32_t Wrap32(std::int64_t v);
// Whether the path starts with a drive letter and a colon.
bool DriveForm(std::string_view p);

// ---- Variables -------------------------------------------------------------------------------------

// The variables: lower-case name → (name as set, value).
using Vars = std::map<std::string, std::pair<std::string, std::string>>;

// set /a: evaluates one or more comma-separated assignments or expressions over vars, assigning as
// it goes. Empty on success, else cmd's error text.
std::string EvaluateArithmetic(const std::string& text, Vars& vars);

// ---- The interpreter -------------------------------------------------------------------------------

// How a line ended the normal flow.
enum class Flow { Next, Goto, ExitBatch, ExitAll, Chain };

struct Redirect {
  enum class Kind { Write, Append, Read, Dup };
  Kind kind = Kind::Write;
  int handle = 1;
  int dupOf = 1;
  std::string target;  // without quotes
};

class Interpreter {
 public:
  Interpreter(Facilities& facilities, const Options& options);

  int RunBatch(std::string_view text, std::string_view path, const std::vector<std::string>& params);
  int RunLine(std::string_view line);

 private:
  struct Script {
    std::vector<std::string> lines;
    std::vector<std::string> args;  // %0 .. (shift moves them)
    std::string allParams;          // %*
    bool active = false;
  };
  struct Saved {
    Vars vars;
    std::string cwd;
  };
  using Builtin = void (Interpreter::*)(std::string_view rest, Io& io);
  using Program = std::optional<int> (*)(Context&, const std::vector<Arg>&, Io&);

  // The script's flow (flow.cpp).
  void load(std::string_view text, std::string_view path, const std::vector<std::string>& params);
  static Script makeScript(std::string_view text, std::string_view path, const std::vector<std::string>& params);
  int runScript();
  static std::string labelOf(std::string_view line);
  void jump();
  void setLevel(std::optional<int> level);
  static bool takesRest(const Marked& m, std::size_t i);
  void executeLine(const Marked& m, const Io& base);
  void runPipeline(const std::vector<Marked>& stages, const Io& base);
  void runSegment(const Marked& seg, const Io& base);
  static std::string ifToken(const Marked& m, std::size_t i, std::size_t& end);
  void syntaxError(const Io& io);
  void runIf(const Marked& rest, const Io& base);
  void gotoLabel(std::string_view rest, Io& io);
  void exitCmd(std::string_view rest, Io& io);

  // Expansion (expand.cpp).
  const std::string* lookup(std::string_view name) const;
  std::optional<std::string> variable(std::string_view name);
  std::string param(std::size_t n) const;
  std::string paramWith(std::string_view mods, std::size_t n) const;
  std::string expand(std::string_view line, bool batch);

  // Redirections and the dispatch of a command (redirect.cpp).
  static bool splitRedirects(const Marked& m, std::string& text, std::vector<Redirect>& redirects);
  static bool isNul(std::string_view target);
  bool applyRedirects(const std::vector<Redirect>& redirects, Io& io, std::vector<files::Fd>& held, const Io& base);
  void runSimple(const Marked& seg, const Io& base);
  void runCommand(const std::string& text, Io& io);

  // The built-in commands (builtins.cpp).
  void echo(std::string_view rest, Io& io);
  void set(std::string_view rest, Io& io);
  void setArithmetic(std::string_view expression, Io& io);
  void cd(std::string_view rest, Io& io);
  void setLocal(std::string_view rest, Io& io);
  void endLocal();
  void endLocalCmd(std::string_view rest, Io& io);
  void shift(std::string_view rest, Io& io);

  // Programs started by path (spawn.cpp).
  void notRecognized(const std::string& word, Io& io);
  void external(const std::string& word, const std::string& text, std::size_t after, Io& io);
  Result<int> spawnAndWait(const std::vector<std::string>& argv, Io& io);

  Facilities& fac_;
  Options options_;
  Io console_;
  Vars vars_;
  std::vector<Saved> saved_;
  std::string cwd_;
  int errorlevel_ = 0;
  int lastStatus_ = 0;
  int ifDepth_ = 0;
  bool echoOn_ = true;
  Script script_;
  Script chained_;
  std::size_t pc_ = 0;
  Flow flow_ = Flow::Next;
  std::string gotoLabel_;
  std::minstd_rand rng_;
};

}  // namespace ov::batch::detail

// The pieces of the batch interpreter shared by its files: streams of one command, path resolution,
// argument splitting and the system programs the scripts call (net, sc, tasklist, find, ping, move, del).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.h"

namespace ov::batch::detail {

inline constexpr std::string_view kCrLf = "\r\n";

// Where one output stream of a command goes.
struct Sink {
  enum class Kind { Null, Fd, Buffer };
  Kind kind = Kind::Null;
  int fd = -1;
  std::string* buffer = nullptr;
  bool operator==(const Sink&) const = default;
};
void Write(const Sink& sink, std::string_view text);

// Where a command's input comes from.
struct Source {
  enum class Kind { Null, Fd, Text };
  Kind kind = Kind::Null;
  int fd = -1;
  std::string text;
};
// The whole input (a descriptor is read to its end).
std::string ReadAll(const Source& source);

struct Io {
  Source in;
  Sink out;
  Sink err;
};

// One word of a command's arguments: as written (quotes kept) and without its double quotes.
struct Arg {
  std::string raw;
  std::string text;
};
// Splits at blanks and tabs outside double quotes.
std::vector<Arg> SplitArgs(std::string_view s);

// Without the leading and trailing blanks and tabs.
std::string TrimBlanks(std::string_view s);

// A path of a script for the host: Windows form mapped with drives::HostPath, "\" as "/", relative to
// cwd.
std::string ResolvePath(std::string_view cwd, std::string_view path);
// The full form of a path as the script sees it: a drive-prefixed path as written, any other made
// absolute from cwd and cleaned.
std::string FullPath(std::string_view cwd, std::string_view path);

// A parameter as a parent's command line carries it: in double quotes when it is empty or holds a
// blank or an operator character.
std::string QuoteParam(const std::string& a);

// What the system programs need of the interpreter.
struct Context {
  Facilities& facilities;
  std::string cwd;
  double timeScale = 1;
};

// Each returns the new errorlevel, or nullopt when the command leaves it unchanged.
std::optional<int> Net(Context& ctx, const std::vector<Arg>& args, Io& io);
std::optional<int> Sc(Context& ctx, const std::vector<Arg>& args, Io& io);
std::optional<int> Tasklist(Context& ctx, const std::vector<Arg>& args, Io& io);
std::optional<int> Find(Context& ctx, const std::vector<Arg>& args, Io& io);
std::optional<int> Ping(Context& ctx, const std::vector<Arg>& args, Io& io);
std::optional<int> Move(Context& ctx, const std::vector<Arg>& args, Io& io);
std::optional<int> Del(Context& ctx, const std::vector<Arg>& args, Io& io);
// rd / rmdir [/s] [/q] path...: an empty folder, or with /s the whole tree (links removed, never
// followed). errorlevel 2 for a missing folder, 145 for one that is not empty, 5 when it cannot be
// removed, else unchanged.
std::optional<int> Rd(Context& ctx, const std::vector<Arg>& args, Io& io);

// The date and time as %date% and %time% give them, in local time.
std::string DateText(std::chrono::system_clock::time_point t);
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace ov::batch::detail

// The batch interpreter's redirections (">", ">>", "<", "2>&1", nul) and the dispatch of one simple
// command to a built-in, a system program or a program started by path.
#include <fcntl.h>

#include "base/files.h"
#include "base/gotext.h"
#include "batch/interp.h"

namespace ov::batch::detail {

// Takes the redirections out of a command; false on a redirection without a target.
bool Interpreter::splitRedirects(const Marked& m, std::string& text, std::vector<Redirect>& redirects) {
  // Walks the marked command and copies everything except operator "<" and ">" into text. Quoted
  // or "^"-escaped ones are marked as non-operators, so they pass through as text. Redirections
  // are appended in the order they appear.
  for (std::size_t i = 0; i < m.Size(); ++i) {
    const char c = m.s[i];
    if (!(m.Special(i, '>') || m.Special(i, '<'))) {
      text += c;
      continue;
    }
    Redirect r;
    // Without a handle digit, ">" applies to handle 1 and "<" to handle 0.
    r.handle = c == '>' ? 1 : 0;
    r.kind = c == '>' ? Redirect::Kind::Write : Redirect::Kind::Read;
    // A handle digit directly before, itself at the start of a word.
    if (!text.empty() && text.back() >= '0' && text.back() <= '9' &&
        (text.size() == 1 || IsBlank(text[text.size() - 2]))) {
      // So "2>err.txt" redirects handle 2, while in "a2>x" the digit stays part of the word and
      // handle 1 is used.
      r.handle = text.back() - '0';
      text.pop_back();
    }
    if (c == '>' && m.Special(i + 1, '>')) {
      r.kind = Redirect::Kind::Append;
      ++i;
    }
    // After ">" or ">>", an "&" and a digit duplicate that handle: both characters are consumed
    // and no target is read. An "&" without a digit instead ends an empty target below, which
    // makes the split fail.
    if (m.Special(i + 1, '&') && i + 2 < m.Size() && m.s[i + 2] >= '0' && m.s[i + 2] <= '9') {
      r.kind = Redirect::Kind::Dup;
      r.dupOf = m.s[i + 2] - '0';
      i += 2;
      redirects.push_back(r);
      continue;
    }
    // The target starts after blanks and ends at an unquoted blank or operator. Quotes are dropped
    // from it, so >"my file" gives the target my file.
    std::size_t j = SkipBlanks(m.s, i + 1);
    bool quoted = false;
    for (; j < m.Size(); ++j) {
      const char t = m.s[j];
      if (t == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (IsBlank(t) || m.Special(j, '>') || m.Special(j, '<') || m.Special(j, '&') || m.Special(j, '|')))
        break;
      r.target += t;
    }
    if (r.target.empty()) return false;
    redirects.push_back(r);
    // The outer loop resumes at the character that ended the target, so that blank or operator is
    // handled in turn.
    i = j - 1;
  }
  return true;
}

bool Interpreter::isNul(std::string_view target) {
  return gotext::EqualFoldASCII(target, "nul") || gotext::EqualFoldASCII(target, "nul:");
}

// Applies the redirections to io; the opened files stay in held. False (after the message) when a
// file cannot be opened.
bool Interpreter::applyRedirects(const std::vector<Redirect>& redirects, Io& io, std::vector<files::Fd>& held,
                                 const Io& base) {
  for (const Redirect& r : redirects) {
    // Only handles 1 and 2 have a sink. A file for another handle is still opened, and so created
    // or truncated, but attached to nothing.
    Sink* dst = r.handle == 1 ? &io.out : (r.handle == 2 ? &io.err : nullptr);
    if (r.kind == Redirect::Kind::Dup) {
      const Sink* src = r.dupOf == 1 ? &io.out : (r.dupOf == 2 ? &io.err : nullptr);
      // The sink is copied as it stands at this point, so order matters: ">out 2>&1" sends both
      // streams to out, while "2>&1 >out" leaves errors where output went before.
      if (dst != nullptr && src != nullptr) *dst = *src;
      continue;
    }
    if (r.kind == Redirect::Kind::Read) {
      if (isNul(r.target)) {
        // Input from nul is an empty Source. Any other input file is read whole into memory and
        // given to the command as text.
        io.in = Source{};
        continue;
      }
      Result<std::string> text = files::ReadFile(ResolvePath(cwd_, r.target));
      if (!text) {
        // Messages go to base.err, the stream before this command's redirections, so a failure is
        // reported even when err is being redirected.
        Write(base.err, "The system cannot find the file specified.\r\n");
        return false;
      }
      io.in = Source{Source::Kind::Text, -1, std::move(*text)};
      continue;
    }
    if (isNul(r.target)) {
      if (dst != nullptr) *dst = Sink{};
      continue;
    }
    // ">>" appends and ">" truncates. Both create a missing file with mode 0666, subject to the
    // umask.
    const int flags = O_WRONLY | O_CREAT | (r.kind == Redirect::Kind::Append ? O_APPEND : O_TRUNC);
    Result<int> fd = files::Open(ResolvePath(cwd_, r.target), flags, 0666);
    if (!fd) {
      Write(base.err, fd.error().IsKind(ErrKind::NotFound) ? "The system cannot find the path specified.\r\n"
                                                           : "Access is denied.\r\n");
      return false;
    }
    // The descriptor goes into held, which runSimple keeps alive until the command has run.
    held.emplace_back(*fd);
    if (dst != nullptr) *dst = Sink{Sink::Kind::Fd, *fd, nullptr};
  }
  return true;
}

void Interpreter::runSimple(const Marked& seg, const Io& base) {
  std::string text;
  std::vector<Redirect> redirects;
  // A redirection without a target is a syntax error, and the command does not run.
  if (!splitRedirects(seg, text, redirects)) return syntaxError(base);
  Io io = base;
  std::vector<files::Fd> held;
  if (!applyRedirects(redirects, io, held, base)) {
    // A file that cannot be opened sets errorlevel 1 and skips the command.
    setLevel(1);
    return;
  }
  // Leading blanks and "@" are skipped. A command left empty once its redirections are removed
  // does nothing.
  const std::size_t start = SkipPrefix(text);
  if (start >= text.size()) return;
  runCommand(text.substr(start), io);
}

void Interpreter::runCommand(const std::string& text, Io& io) {
  std::string word;
  std::size_t after = 0;
  // A quoted first word runs to the next quote, or to the end. It is never matched against
  // built-ins or system programs, only looked up as a path.
  if (text[0] == '"') {
    const std::size_t close = text.find('"', 1);
    word = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    after = close == std::string::npos ? text.size() : close + 1;
  } else {
    after = 0;
    while (after < text.size() && !IsBlank(text[after])) ++after;
    word = text.substr(0, after);
  }
  const std::string lw = gotext::ToLowerASCII(word);
  if (text[0] != '"') {
    static constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
        {"echo", &Interpreter::echo},
        {"set", &Interpreter::set},
        {"goto", &Interpreter::gotoLabel},
        {"exit", &Interpreter::exitCmd},
        {"cd", &Interpreter::cd},
        {"chdir", &Interpreter::cd},
        {"setlocal", &Interpreter::setLocal},
        {"endlocal", &Interpreter::endLocalCmd},
        {"shift", &Interpreter::shift},
    };
    for (const auto& [name, fn] : kBuiltins) {
      if (!lw.starts_with(name)) continue;
      // A built-in name matches as a prefix when followed by the end or one of these characters,
      // so "echo." and "cd\" run echo and cd, while "echoes" does not. The rest passed on starts
      // at that character.
      if (lw.size() > name.size() && std::string_view("./:;,=([+\\]").find(lw[name.size()]) == std::string_view::npos)
        continue;
      lastStatus_ = 0;  // a built-in that does not fail leaves errorlevel as it was but succeeds
      (this->*fn)(std::string_view(text).substr(name.size()), io);
      return;
    }
    static constexpr std::pair<std::string_view, Program> kPrograms[] = {
        {"net", &Net},   {"sc", &Sc},   {"tasklist", &Tasklist}, {"find", &Find}, {"ping", &Ping},
        {"move", &Move}, {"del", &Del}, {"erase", &Del},         {"rd", &Rd},     {"rmdir", &Rd},
    };
    for (const auto& [name, fn] : kPrograms) {
      // A system program must match the whole word, case-insensitively, with or without ".exe".
      // Its arguments are split from the text after the word.
      if (lw != name && lw != std::string(name) + ".exe") continue;
      Context ctx{fac_, cwd_, options_.timeScale};
      setLevel(fn(ctx, SplitArgs(std::string_view(text).substr(after)), io));
      return;
    }
  }
  // Any other word, and every quoted one, is tried as a file relative to cwd_.
  external(word, text, after, io);
}

}  // namespace ov::batch::detail

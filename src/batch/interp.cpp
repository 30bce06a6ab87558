// The batch interpreter: its set-up, the streams of its commands and the entry points of batch.h.
// The interpreter's parts are in the files that interp.h lists.
#include "batch/interp.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/gotext.h"

namespace ov::batch::detail {

// A buffer sink appends the text. A descriptor is written until every byte is out, which covers
// partial writes, and a write that EINTR interrupts is retried.
void Write(const Sink& sink, std::string_view text) {
  switch (sink.kind) {
    case Sink::Kind::Null:
      return;
    case Sink::Kind::Buffer:
      sink.buffer->append(text);
      return;
    case Sink::Kind::Fd:
      while (!text.empty()) {
        const ssize_t n = ::write(sink.fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed stream loses the text, as a console would
        text.remove_prefix(static_cast<std::size_t>(n));
      }
      return;
  }
}

// A descriptor is read until end of input or an error, and what was read so far is returned.
std::string ReadAll(const Source& source) {
  switch (source.kind) {
    case Source::Kind::Null:
      return {};
    case Source::Kind::Text:
      return source.text;
    case Source::Kind::Fd:
      break;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(source.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Interpreter::Interpreter(Facilities& facilities, const Options& options) : fac_(facilities), options_(options) {
  // Variables are keyed by their lowered name and keep the name as written; a later duplicate
  // replaces an earlier one.
  for (const auto& [name, value] : options.env) vars_[gotext::ToLowerASCII(name)] = {name, value};
  if (!options.workDir.empty()) {
    cwd_ = options.workDir;
  } else {
    std::error_code ec;
    cwd_ = std::filesystem::current_path(ec).string();
  }
  const Console& c = options.console;
  // A buffer given in the console takes precedence over its descriptor, for both output streams.
  console_.out = c.out != nullptr ? Sink{Sink::Kind::Buffer, -1, c.out} : Sink{Sink::Kind::Fd, c.outFd, nullptr};
  console_.err = c.err != nullptr ? Sink{Sink::Kind::Buffer, -1, c.err} : Sink{Sink::Kind::Fd, c.errFd, nullptr};
  // A negative inFd means the console's input text is used instead of a descriptor.
  console_.in = c.inFd >= 0 ? Source{Source::Kind::Fd, c.inFd, {}} : Source{Source::Kind::Text, -1, c.input};
  // Seeded from the steady clock, so %random% differs between runs.
  rng_.seed(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

int Interpreter::RunBatch(std::string_view text, std::string_view path, const std::vector<std::string>& params) {
  load(text, path, params);
  return runScript();
}

int Interpreter::RunLine(std::string_view line) {
  // Expanded with command-line rules. If the line handed over to a batch file, that script then
  // runs to its end.
  executeLine(Mark(expand(line, false)), console_);
  if (flow_ != Flow::Chain) return errorlevel_;
  script_ = std::move(chained_);
  pc_ = 0;
  return runScript();
}

}  // namespace ov::batch::detail

namespace ov::batch {

using detail::Interpreter;
using detail::ResolvePath;
using detail::Sink;
using detail::Write;

int RunBatchText(Facilities& facilities, const Options& options, std::string_view text, std::string_view scriptPath,
                 const std::vector<std::string>& params) {
  Interpreter in(facilities, options);
  return in.RunBatch(text, scriptPath, params);
}

int RunBatchFile(Facilities& facilities, const Options& options, std::string_view scriptPath,
                 const std::vector<std::string>& params) {
  std::string cwd = options.workDir;
  if (cwd.empty()) {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string();
  }
  // The script path resolves against workDir, or the process directory when workDir is empty. If
  // it cannot be read, the message goes to the same error stream the interpreter would use, and
  // the result is 1.
  Result<std::string> text = files::ReadFile(ResolvePath(cwd, scriptPath));
  if (!text) {
    const Console& c = options.console;
    Write(c.err != nullptr ? Sink{Sink::Kind::Buffer, -1, c.err} : Sink{Sink::Kind::Fd, c.errFd, nullptr},
          "The batch file cannot be found.\r\n");
    return 1;
  }
  return RunBatchText(facilities, options, *text, scriptPath, params);
}

int RunCommandLine(Facilities& facilities, const Options& options, std::string_view line) {
  Interpreter in(facilities, options);
  return in.RunLine(line);
}

}  // namespace ov::batch

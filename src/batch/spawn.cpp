// The batch interpreter's programs started by path: a batch file chained in place of the running
// script, any other file run as a child with the script's streams and variables.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/gotext.h"
#include "base/process.h"
#include "batch/interp.h"
#include "platform/cmdline.h"

namespace ov::batch::detail {

void Interpreter::notRecognized(const std::string& word, Io& io) {
  Write(io.err,
        fmt::format("'{}' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n",
                    word));
  setLevel(kNotRecognized);
}

void Interpreter::external(const std::string& word, const std::string& text, std::size_t after, Io& io) {
  const std::string host = ResolvePath(cwd_, word);
  struct stat st {};
  // Only an existing regular file is run. An empty word, a missing path or a directory gives the
  // not-recognized message and errorlevel 9009.
  if (word.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notRecognized(word, io);
  const std::string ext = gotext::ToLowerASCII(std::filesystem::path(host).extension().string());
  // A .bat or .cmd file, in any case, is not run here. Its text becomes chained_ with the raw
  // arguments, quotes kept, and Flow::Chain tells the script loop to switch to it.
  if (ext == ".bat" || ext == ".cmd") {
    Result<std::string> body = files::ReadFile(host);
    if (!body) {
      Write(io.err, "The batch file cannot be found.\r\n");
      setLevel(1);
      return;
    }
    std::vector<std::string> params;
    for (Arg& a : SplitArgs(std::string_view(text).substr(after))) params.push_back(std::move(a.raw));
    chained_ = makeScript(*body, word, params);
    flow_ = Flow::Chain;
    return;
  }
  // The whole command line is parsed again for the child, and its first word is replaced by the
  // resolved host path.
  std::vector<std::string> argv = platform::ParseCommandLine(text);
  argv[0] = host;
  Result<int> code = spawnAndWait(argv, io);
  if (!code) {
    // ENOENT from the start of the program reports as not recognized (errorlevel 9009). Any other
    // failure sets errorlevel 1 after its message.
    switch (code.error().SysCode()) {
      case ENOENT:
        return notRecognized(word, io);
      case EACCES:
        Write(io.err, "Access is denied.\r\n");
        break;
      default:
        Write(io.err, "The system cannot execute the specified program.\r\n");
        break;
    }
    setLevel(1);
    return;
  }
  setLevel(*code);
}

// Starts argv with io as its standard streams (files and buffers through descriptors) and waits.
Result<int> Interpreter::spawnAndWait(const std::vector<std::string>& argv, Io& io) {
  // Descriptors opened here are collected in owned for the length of the call. Descriptors taken
  // from io are used as they are.
  std::vector<files::Fd> owned;
  auto own = [&](int fd) {
    owned.emplace_back(fd);
    return fd;
  };
  int nullFd = -1;
  // /dev/null is opened at most once and shared by every stream that needs it. If the open fails,
  // nullFd stays -1 and the next call tries again.
  auto devNull = [&]() -> int {
    if (nullFd < 0) {
      Result<int> fd = files::Open("/dev/null", O_RDWR);
      nullFd = fd ? own(*fd) : -1;
    }
    return nullFd;
  };
  std::vector<std::pair<std::string*, int>> captures;
  // Each buffer sink gets a memory file, shared when out and err point to the same buffer, so
  // output and errors redirected together stay in one stream and keep their order.
  auto sinkFd = [&](const Sink& s) -> int {
    switch (s.kind) {
      case Sink::Kind::Null:
        return devNull();
      case Sink::Kind::Fd:
        return s.fd;
      case Sink::Kind::Buffer:
        break;
    }
    for (const auto& [buf, fd] : captures) {
      if (buf == s.buffer) return fd;
    }
    const int fd = ::memfd_create("ov-cmd-output", MFD_CLOEXEC);
    if (fd < 0) return devNull();
    captures.emplace_back(s.buffer, own(fd));
    return fd;
  };
  int inFd = -1;
  switch (io.in.kind) {
    case Source::Kind::Null:
      inFd = devNull();
      break;
    case Source::Kind::Fd:
      inFd = io.in.fd;
      break;
    case Source::Kind::Text: {
      // The text is written into a memory file and rewound, so the child reads it from the start.
      const int fd = ::memfd_create("ov-cmd-input", MFD_CLOEXEC);
      if (fd >= 0) {
        own(fd);
        Write(Sink{Sink::Kind::Fd, fd, nullptr}, io.in.text);
        ::lseek(fd, 0, SEEK_SET);
        inFd = fd;
      } else {
        inFd = devNull();
      }
      break;
    }
  }
  proc::SpawnOptions so;
  so.argv = argv;
  so.workDir = cwd_;
  so.stdinFd = inFd >= 0 ? inFd : devNull();
  so.stdoutFd = sinkFd(io.out);
  so.stderrFd = sinkFd(io.err);
  // The script's variables are passed to the child as its environment, each under its name in the
  // case it was set.
  so.onlySetEnv = true;
  for (const auto& [key, nv] : vars_) so.setEnv.emplace_back(nv.first, nv.second);
  Result<pid_t> pid = proc::Spawn(so);
  if (!pid) return Fail(pid.error());
  Result<int> status = proc::Wait(*pid);
  if (!status) return Fail(status.error());
  // Captured output is read back only after the child has exited. A memory file, unlike a pipe,
  // does not need to be drained while the child runs.
  for (const auto& [buf, fd] : captures) {
    ::lseek(fd, 0, SEEK_SET);
    buf->append(ReadAll(Source{Source::Kind::Fd, fd, {}}));
  }
  // A normal exit gives its status. Death by a signal gives 128 plus the signal number, e.g. 137
  // for signal 9. Anything else gives 1.
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return 1;
}

}  // namespace ov::batch::detail

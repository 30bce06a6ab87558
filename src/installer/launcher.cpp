// The launcher's steps in their order: extraction, hand-off files, the wizard, the wait for an
// elevated copy, the clean-up and, in the self-test, its result file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "installer/installer.h"
#include "platform/drives.h"
#include "platform/knownfolders.h"
#include "platform/process.h"

namespace ov::installer {

namespace {

constexpr int kHandoffTests = 900;  // once a second: 15 minutes
constexpr std::chrono::seconds kHandoffEvery{1};
constexpr int kRemoveAttempts = 6;
constexpr std::chrono::milliseconds kRemoveEvery{500};

bool isSelfTest(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "-selftest" || args[0] == "--selftest");
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes a file of the state folder; a folder that cannot be made or trusted means no file.
void writeHandOff(const std::string& stateDir, std::string_view name, std::string_view data) {
  Result<files::Fd> dir = OpenStateDir(stateDir);
  if (!dir) return;
  (void)WriteStateFile(dir->Get(), name, data,
                       files::Join(stateDir, name));  // a hand-off that could not be left is ignored
}

Result<void> extract(const ExtractionDir& dir, const Options& opts,
                     const std::function<void(std::string_view)>& fatal) {
  if (Result<void> r = WritePayload(dir, kAgentFile, opts.agent, 0755); !r) {
    fatal("释放主程序失败：" + r.error().Message());
    return r;
  }
  if (Result<void> r = WritePayload(dir, kWizardFile, opts.wizard, 0755); !r) {
    fatal("释放安装向导失败：" + r.error().Message());
    return r;
  }
  if (Result<void> r = WritePayload(dir, paths::kStagingMarker, "1", 0644); !r) {
    fatal("写标记文件失败：" + r.error().Message());
    return r;
  }
  return {};
}

// Waits while an elevated wizard still uses the folder, then removes it (the lock goes with it).
void cleanUp(ExtractionDir& dir, const std::string& stateDir, const Options& opts) {
  const std::string handoff = files::Join(stateDir, paths::kHandoffMarker);
  for (int test = 0; test < kHandoffTests && entryExists(handoff); ++test) {
    (void)opts.clock->SleepFor(kHandoffEvery, {});  // nothing cancels the launcher's waits
  }
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    if (opts.removeTree(dir.path)) break;
    if (attempt < kRemoveAttempts) (void)opts.clock->SleepFor(kRemoveEvery, {});  // as above
  }
  dir.lock.Reset();
}

// The installer's own file, held with a shared lock while it runs, so that the agent's clean-up leaves
// an installer that still runs alone (as the home platform keeps a running program from deletion).
files::Fd holdOwnFile(const std::optional<std::string>& selfExe) {
  if (!selfExe) return {};
  files::Fd held(::open(selfExe->c_str(), O_RDONLY | O_CLOEXEC));
  if (!held.Valid() || ::flock(held.Get(), LOCK_SH | LOCK_NB) != 0) return {};
  return held;
}

std::string selfTestText(bool passed, const std::string& dir, const std::string& out) {
  return std::string(passed ? "SELFTEST_OK" : "SELFTEST_FAIL") + "\n释放目录: " + dir + "\n" + out;
}

void showOnStderr(std::string_view text) {
  const std::string line = std::string(kMessageTitle) + "：" + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());  // nothing else is left to tell it with
}

}  // namespace

Options DefaultOptions(std::vector<std::string> args, std::string_view agent, std::string_view wizard) {
  namespace kf = platform::knownfolders;
  Options opts;
  opts.args = std::move(args);
  opts.localAppData = platform::drives::HostPath(kf::Path(kf::Folder::kLocalAppData));
  opts.programData = platform::drives::HostPath(kf::Path(kf::Folder::kProgramData));
  opts.temp = platform::drives::HostPath(kf::Path(kf::Folder::kTemp));
  if (Result<std::string> self = platform::process::SelfExe()) opts.selfExe = *self;
  opts.pid = ::getpid();
  opts.agent = agent;
  opts.wizard = wizard;
  opts.showMessage = showOnStderr;
  return opts;
}

int Run(const Options& opts) {
  const bool selfTest = isSelfTest(opts.args);
  const auto fatal = [&opts](std::string_view text) {
    if (opts.showMessage) opts.showMessage(text);
  };
  const std::string stateDir = files::Join(opts.programData, paths::kInstallerStateFolder);
  const files::Fd ownFile = holdOwnFile(opts.selfExe);

  Result<ExtractionDir> dir = PrepareExtractionDir(files::Join(opts.localAppData, kExtractionBase), opts.pid);
  if (!dir) {
    fatal("创建临时目录失败：" + dir.error().Message());
    return 1;
  }
  if (!extract(*dir, opts, fatal)) return 1;  // the partial folder is cleared at the next run
  if (opts.selfExe) writeHandOff(stateDir, paths::kSelfDelFile, *opts.selfExe);

  std::vector<std::string> argv{files::Join(dir->path, kWizardFile)};
  if (selfTest) argv.push_back("-selftest");
  const WizardRun run = opts.runWizard(argv);
  if (!selfTest && !run.Started()) {
    fatal("无法启动安装向导（powershell）： " + run.startError->Message());
    return 1;
  }
  if (!selfTest && run.Started() && !run.Succeeded()) writeHandOff(stateDir, kErrLogFile, ErrLogText(run));

  const std::string extracted = dir->path;
  cleanUp(*dir, stateDir, opts);
  if (!selfTest) return 0;

  const bool passed = run.Succeeded() && run.out.find("SELFTEST_OK") != std::string::npos;
  const std::string resultPath = files::Join(opts.temp, kSelfTestFile);
  (void)files::WriteFile(resultPath, selfTestText(passed, extracted, run.out), 0644);  // the exit code tells it too
  (void)files::Chmod(resultPath, 0644);  // also when it existed with another mode
  return passed ? 0 : 1;
}

}  // namespace ov::installer

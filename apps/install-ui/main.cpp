// install-ui: the install wizard. Started by the installer from its extraction folder (or by hand
// from a folder that holds the agent beside it) with the switches -selftest, -elevated and -code.
//
// Started with OV_INSTALL_UI_CMD=1 in its environment it is the hidden command interpreter that
// deletes the installer after a successful installation (the extraction folder carries no other).
//
// OV_WIZARD_ENDPOINT and OV_WIZARD_CA, when set, are handed to the agent's enroll-check and enroll as
// --endpoint and --ca: a seam for the tests and the demo, which run a center of their own on the
// loopback interface; an installation leaves them unset and the agent uses its built-in center.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent_sha.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "batch/batch.h"
#include "installui/machine.h"
#include "installui/program.h"
#include "platform/cmdexe.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "ui/painter.h"
#include "ui/x11.h"

namespace {

using namespace ov;
using namespace std::chrono_literals;

constexpr const char* kInterpreterMark = "OV_INSTALL_UI_CMD";

void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string userName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return std::to_string(::geteuid());
}

installui::OsVersion registryVersion() {
  Result<platform::registry::Key> key =
      platform::registry::OpenKey("HKLM", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (!key) return {};
  Result<std::uint64_t> major = key->Number("CurrentMajorVersionNumber");
  Result<std::uint64_t> minor = key->Number("CurrentMinorVersionNumber");
  installui::OsVersion v;
  if (major && *major < 1000) v.major = static_cast<int>(*major);
  if (minor && *minor < 1000) v.minor = static_cast<int>(*minor);
  return v;
}

// The stand-in machine reports itself as a system of the general package's generation; the kernel's
// own release is the build number's place.
installui::OsVersion reportedVersion() {
  installui::OsVersion v{10, 0, 0};
  utsname u{};
  if (::uname(&u) == 0) v.build = std::atoi(u.release);
  return v;
}

void messageBox(const std::string& title, const std::string& text) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0' && ui::ShowMessage(title, text)) return;
  writeOut(2, title + "：" + text + "\n");
}

// The code handed to the elevated instance in its file, which is read once and deleted.
std::optional<std::string> handedCode(installui::Switches& sw, installui::System& sys, const std::string& stateDir) {
  if (!sw.code || !sw.code->starts_with("@")) return sw.code;
  Result<std::string> code = installui::TakeHandedCode(stateDir, sw.code->substr(1));
  if (!code) {
    sys.Log("提权带入安装码失败：" + code.error().Message());
    return std::nullopt;
  }
  return *code;
}

int runWizard(const std::vector<std::string>& args) {
  installui::Switches sw = installui::ParseSwitches(args);
  Result<std::string> self = platform::process::SelfExe();
  const std::string selfExe = self ? *self : (args.empty() ? "install-ui" : args[0]);

  installui::MachineOptions mo;
  mo.places = installui::DefaultPlaces(selfExe);
  mo.expectedAgentSha = OV_AGENT_SHA256;
  mo.elevated = sw.elevated;
  if (const char* comspec = std::getenv("COMSPEC"); comspec != nullptr && *comspec != '\0') {
    mo.interpreter = {platform::cmdexe::InterpreterPath()};
  } else {
    mo.interpreter = {selfExe};
    mo.interpreterEnv = {{kInterpreterMark, "1"}};
  }
  if (const char* endpoint = std::getenv("OV_WIZARD_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
    mo.agentFlags.insert(mo.agentFlags.end(), {"--endpoint", endpoint});
  }
  if (const char* ca = std::getenv("OV_WIZARD_CA"); ca != nullptr && *ca != '\0') {
    mo.agentFlags.insert(mo.agentFlags.end(), {"--ca", ca});
  }
  const installui::Places places = mo.places;
  std::unique_ptr<installui::System> sys = installui::MachineSystem(std::move(mo));
  sw.code = handedCode(sw, *sys, places.stateDir);

  installui::Build build;
  build.tag = OV_WIZARD_BUILD_TAG;
  build.minOsMajor = OV_WIZARD_MIN_OS_MAJOR;
  installui::Facts facts;
  facts.scriptPath = places.selfExe;
  facts.agentPath = places.agentSource;
  facts.agentExists = files::Exists(places.agentSource);
  facts.userName = userName();
  facts.tokenElevated = platform::elevation::IsElevated();

  installui::Hooks hooks;
  hooks.loadUi = ui::LoadLibraries;
  hooks.runWindow = [&build](installui::Wizard& wizard, const std::function<void()>& onShown) {
    ui::WindowOptions wo;
    wo.title = installui::WindowTitle(build);
    wo.width = installui::kWidth;
    wo.height = installui::kHeight;
    wo.tick = 100ms;
    wo.paste = true;
    wo.onShown = onShown;
    return ui::RunWindow(wizard, wo);
  };
  hooks.paintOnce = [](installui::Wizard& wizard) {
    ui::ImageCanvas canvas(installui::kWidth, installui::kHeight);
    wizard.Paint(canvas);
  };
  hooks.messageBox = messageBox;
  hooks.writeStdout = [](const std::string& text) { writeOut(1, text); };
  hooks.registryVersion = registryVersion;
  hooks.reportedVersion = reportedVersion;
  return installui::RunProgram(sw, build, facts, *sys, Clock::Real(), hooks);
}

}  // namespace

int main(int argc, char** argv) {
  // The wizard and its batch interpreter write to pipes whose readers may have gone.
  proc::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* mark = std::getenv(kInterpreterMark); mark != nullptr && std::string_view(mark) == "1") {
    ::unsetenv(kInterpreterMark);
    return batch::Main(args);
  }
  const int code = runWizard(args);
  std::fflush(nullptr);
  return code;
}

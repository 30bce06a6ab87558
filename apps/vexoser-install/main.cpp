// vexoser-install: unpacks the agent and the wizard it carries, runs the wizard and cleans up after it.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "installer/installer.h"
#include "ui/x11.h"

// The embedded programs (payloads.S).
extern "C" const char ov_payload_agent_begin[], ov_payload_agent_end[];
extern "C" const char ov_payload_wizard_begin[], ov_payload_wizard_end[];

namespace {

std::string_view payload(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The fatal message box: the UI layer's dialog on a display, standard error without one (or when the
// display's libraries cannot be loaded).
void messageBox(std::string_view text) {
  const std::string title(ov::installer::kMessageTitle);
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0' && ov::ui::ShowMessage(title, std::string(text))) return;
  const std::string line = title + "：" + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());  // nothing else is left to tell it with
}

}  // namespace

int main(int argc, char** argv) {
  // Its standard error may be a pipe whose reader has gone: the launcher still cleans up.
  ov::proc::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  ov::installer::Options opts =
      ov::installer::DefaultOptions(std::move(args), payload(ov_payload_agent_begin, ov_payload_agent_end),
                                    payload(ov_payload_wizard_begin, ov_payload_wizard_end));
  opts.showMessage = messageBox;
  return ov::installer::Run(opts);
}

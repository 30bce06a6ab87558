// vexoser-install: unpacks the agent and the wizard it carries, runs the wizard and cleans up after it.
#include <string>
#include <string_view>
#include <vector>

#include "installer/installer.h"

// The embedded programs (payloads.S).
extern "C" const char ov_payload_agent_begin[], ov_payload_agent_end[];
extern "C" const char ov_payload_wizard_begin[], ov_payload_wizard_end[];

namespace {

std::string_view payload(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const ov::installer::Options opts =
      ov::installer::DefaultOptions(std::move(args), payload(ov_payload_agent_begin, ov_payload_agent_end),
                                    payload(ov_payload_wizard_begin, ov_payload_wizard_end));
  return ov::installer::Run(opts);
}

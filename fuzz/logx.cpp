// The log's readers of what is on disk: the tail over the log and its older generation (the log is
// re-sealed in place when the passphrase is set), and the sealing of a legacy plain log. The input is
// "<log>\n--\n<log>.1\n--\n<legacy log>"; the first byte of the log part also gives the lines asked for.
#include "logx/logx.h"

#include <cstdint>
#include <string>

#include "fuzz.h"
#include "paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ov::fuzz::Sandbox();
  const auto parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 3);
  const std::string log = ov::paths::LogFile();
  ov::fuzz::WriteFile(log, parts[0]);
  ov::fuzz::WriteFile(log + ".1", parts[1]);
  const std::string legacy = ov::paths::DataDir() + "/ov-agent.log";
  ov::fuzz::WriteFile(legacy, parts[2]);
  const int lines = parts[0].empty() ? 5 : static_cast<unsigned char>(parts[0][0]) % 64 + 1;

  ov::logx::detail::ResetForTests();
  (void)ov::logx::Init(false);
  (void)ov::logx::Tail(lines);
  ov::logx::SetSecret(ov::fuzz::kPassphrase);
  (void)ov::logx::Tail(lines);
  (void)ov::logx::SealFile(legacy);
  ov::logx::Info("after the seal", "lines", lines);
  (void)ov::logx::Tail(lines);
  ov::logx::detail::ResetForTests();
  return 0;
}

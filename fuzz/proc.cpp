// The /proc readers of the process list and the TCP tables, over a /proc laid out in the sandbox: the
// first part is /proc/net/tcp and /proc/net/tcp6 (also parsed as text alone), the second the descriptor links of
// process 7 (one link target a line, "socket:[inode]" for a socket), the third its command name, the fourth the
// executable link of process 8.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz.h"
#include "platform/process.h"
#include "platform/tcptable.h"

namespace process = ov::platform::process;
namespace tcptable = ov::platform::tcptable;

namespace {

constexpr std::size_t kMaxLinks = 64;

const std::string& Proc() {
  static const std::string dir = [] {
    const std::string d = ov::fuzz::Sandbox() + "/proc";
    std::error_code ec;
    std::filesystem::create_directories(d + "/net", ec);
    process::SetProcDirForTesting(d);
    return d;
  }();
  return dir;
}

// Replaces a symbolic link; a target the system refuses (too long, say) leaves no link.
void Link(const std::string& target, const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  (void)::symlink(target.c_str(), path.c_str());
}

void LayOut(const std::vector<std::string_view>& parts) {
  const std::string& proc = Proc();
  std::error_code ec;
  std::filesystem::remove_all(proc + "/7", ec);
  std::filesystem::create_directories(proc + "/7/fd", ec);
  std::filesystem::create_directories(proc + "/8", ec);
  ov::fuzz::WriteFile(proc + "/net/tcp", parts[0]);
  ov::fuzz::WriteFile(proc + "/net/tcp6", parts[0]);
  std::string_view links = parts[1];
  for (std::size_t i = 0; i < kMaxLinks && !links.empty(); ++i) {
    const std::size_t nl = links.find('\n');
    const std::string target(links.substr(0, nl));
    links = nl == std::string_view::npos ? std::string_view() : links.substr(nl + 1);
    if (target.empty() || target.find('\0') != std::string::npos) continue;
    Link(target, proc + "/7/fd/" + std::to_string(i));
  }
  ov::fuzz::WriteFile(proc + "/7/comm", parts[2]);
  const std::string exe(parts[3]);
  if (!exe.empty() && exe.find('\0') == std::string::npos) {
    Link(exe, proc + "/8/exe");
  } else {
    std::filesystem::remove(proc + "/8/exe", ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 4);
  LayOut(parts);
  ov::Result<std::vector<tcptable::Row>> parsed = tcptable::ParseTable(parts[0]);
  ov::Result<std::vector<tcptable::Row>> read = tcptable::Read();
  ov::fuzz::Check(parsed.has_value() == read.has_value(), "the file and its text parse alike");
  if (read) {
    ov::fuzz::Check(read->size() == parsed->size(), "the file and its text have the same rows");
    for (const tcptable::Row& row : *read)
      ov::fuzz::Check(row.owningPid == 0 || row.owningPid == 7, "an owner is a process of the folder");
  }
  ov::Result<std::vector<tcptable::Row6>> parsed6 = tcptable::ParseTable6(parts[0]);
  ov::Result<std::vector<tcptable::Row6>> read6 = tcptable::Read6();
  ov::fuzz::Check(parsed6.has_value() == read6.has_value(), "the IPv6 file and its text parse alike");
  const std::vector<std::uint32_t> only{7};
  (void)tcptable::Read(&only);
  (void)process::Snapshot();
  (void)process::ExePath(7);
  (void)process::ExePath(8);
  return 0;
}

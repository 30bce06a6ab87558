/*
 * Reads the kernel's IPv4 and IPv6 TCP tables, net/tcp and net/tcp6 under the proc folder, into
 * rows of endpoints and state. parseAll checks and parses each line after the header. readTable
 * then collects the socket inode of every row, and owners scans the fd links of the given pids, or
 * of every process, to map each inode to its owning pid. ParseTable and ParseTable6 parse given
 * text only and leave owners unset.
 */
#include "platform/tcptable.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/files.h"
#include "platform/linux/procdir.h"

namespace ov::platform::tcptable {

namespace {

// The kernel's TCP states (include/net/tcp_states.h) in MIB numbering.
std::optional<State> stateOf(unsigned kernel) {
  // 12 also maps to SynRcvd. Any other number yields nullopt, which makes parseLine reject the
  // whole line.
  switch (kernel) {
    case 1:
      return State::Established;
    case 2:
      return State::SynSent;
    case 3:
      return State::SynRcvd;
    case 4:
      return State::FinWait1;
    case 5:
      return State::FinWait2;
    case 6:
      return State::TimeWait;
    case 7:
      return State::Closed;
    case 8:
      return State::CloseWait;
    case 9:
      return State::LastAck;
    case 10:
      return State::Listen;
    case 11:
      return State::Closing;
    case 12:
      return State::SynRcvd;  // TCP_NEW_SYN_RECV
    default:
      return std::nullopt;
  }
}

template <class T>
bool hex(std::string_view s, T& out) {
  // The whole string must be hex digits with no prefix; an empty string, a stray character or a
  // value too large for T fails.
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90": the address as the kernel prints it, each 32-bit group as its value (one group
// for IPv4, four for IPv6), then the port in host order.
template <std::size_t N>
bool endpoint(std::string_view s, std::array<std::uint8_t, N>& addr, std::uint16_t& port) {
  constexpr std::size_t kDigits = 2 * N;
  if (s.size() <= kDigits || s[kDigits] != ':') return false;
  for (std::size_t group = 0; group < N / 4; ++group) {
    std::uint32_t raw = 0;
    if (!hex(s.substr(group * 8, 8), raw)) return false;
    std::memcpy(addr.data() + group * 4, &raw, 4);  // the value's bytes in memory order are the address's
  }
  return hex(s.substr(kDigits + 1), port);
}

// The fields of one line separated by blanks.
std::vector<std::string_view> fields(std::string_view line) {
  // Splits on spaces only; a tab stays inside a field.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <std::size_t N>
struct Parsed {
  BasicRow<N> row;
  std::uint64_t inode = 0;
};

template <std::size_t N>
std::optional<Parsed<N>> parseLine(std::string_view line) {
  const std::vector<std::string_view> f = fields(line);
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
  if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  // Field 0 is the slot such as "0:", fields 1 and 2 are the endpoints, field 3 is the state in
  // hex and field 9 is the inode in decimal. Any field that fails rejects the line.
  Parsed<N> p;
  unsigned st = 0;
  if (!endpoint(f[1], p.row.localAddr, p.row.localPort) || !endpoint(f[2], p.row.remoteAddr, p.row.remotePort) ||
      !hex(f[3], st)) {
    return std::nullopt;
  }
  const std::optional<State> state = stateOf(st);
  if (!state) return std::nullopt;
  p.row.state = *state;
  const auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), p.inode);
  if (ec != std::errc() || end != f[9].data() + f[9].size()) return std::nullopt;
  return p;
}

// The kernel's file of the table under /proc, named as /proc/<file> in its errors.
template <std::size_t N>
constexpr std::string_view kTableFile = N == 4 ? "net/tcp" : "net/tcp6";

template <std::size_t N>
Result<std::vector<Parsed<N>>> parseAll(std::string_view text) {
  const auto broken = [](std::size_t lineNo) {
    return Fail(Error("/proc/" + std::string(kTableFile<N>) + ": line " + std::to_string(lineNo) + " does not parse",
                      ErrKind::Invalid));
  };
  std::vector<Parsed<N>> out;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Every line, the last included, must end in a newline; trailing text without one is reported
    // as broken.
    if (nl == std::string_view::npos) return broken(lineNo + 1);
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (lineNo++ == 0) continue;  // the header
    std::optional<Parsed<N>> p = parseLine<N>(line);
    if (!p) return broken(lineNo);
    out.push_back(std::move(*p));
  }
  // Empty text fails, while a header alone yields no rows.
  if (lineNo == 0) return Fail(Error("/proc/" + std::string(kTableFile<N>) + ": the table is empty", ErrKind::Invalid));
  return out;
}

// The owning process of each wanted socket inode, from the descriptors of every process. Stops as soon
// as every inode is found.
// The ids of every process of the folder.
std::vector<std::uint32_t> allPids(const std::string& root) {
  // Only entries whose names are wholly decimal are taken as process ids; a folder that cannot be
  // opened yields none.
  std::vector<std::uint32_t> pids;
  DIR* proc = ::opendir(root.c_str());
  if (proc == nullptr) return pids;
  while (const dirent* ent = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(ent->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

std::unordered_map<std::uint64_t, std::uint32_t> owners(const std::string& root, const std::vector<std::uint32_t>& pids,
                                                        std::unordered_map<std::uint64_t, std::uint32_t> wanted) {
  // wanted maps inode to pid, with 0 meaning not found yet. left counts the inodes still missing
  // so the scan can stop early.
  std::size_t left = wanted.size();
  if (left == 0) return wanted;
  char link[64];
  for (const std::uint32_t pid : pids) {
    const std::string fdDir = root + "/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      const std::string path = fdDir + "/" + fd->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      // A socket link reads "socket:[12345]". The prefix and closing bracket take 9 characters, so
      // at least one digit must follow, and the digits between them are the inode.
      if (n <= 9) continue;
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with("socket:[") || target.back() != ']') continue;
      std::uint64_t inode = 0;
      const std::string_view digits = target.substr(8, target.size() - 9);
      const auto [e2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (ec2 != std::errc()) continue;
      const auto it = wanted.find(inode);
      // Inodes not in the table are ignored, and the first process in pids found holding an inode
      // keeps it.
      if (it == wanted.end() || it->second != 0) continue;
      it->second = pid;
      if (--left == 0) break;
    }
    ::closedir(fds);
    if (left == 0) break;
  }
  return wanted;
}

template <std::size_t N>
Result<std::vector<BasicRow<N>>> parseTable(std::string_view text) {
  Result<std::vector<Parsed<N>>> parsed = parseAll<N>(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<BasicRow<N>> rows;
  rows.reserve(parsed->size());
  for (const Parsed<N>& p : *parsed) rows.push_back(p.row);
  return rows;
}

template <std::size_t N>
Result<std::vector<BasicRow<N>>> readTable(const std::vector<std::uint32_t>* only) {
  const std::string root = linux_impl::ProcDir();
  Result<std::string> text = files::ReadFile(root + "/" + std::string(kTableFile<N>));
  if (!text) {
    // A missing tcp6 file is taken as no IPv6 and gives an empty table; a missing IPv4 table is an
    // error.
    if (N == 16 && text.error().Kind() == ErrKind::NotFound) return std::vector<BasicRow<N>>{};  // no IPv6
    return Fail(text.error());
  }
  Result<std::vector<Parsed<N>>> parsed = parseAll<N>(*text);
  if (!parsed) return Fail(parsed.error());
  std::unordered_map<std::uint64_t, std::uint32_t> wanted;
  for (const Parsed<N>& p : *parsed) {
    // Rows with inode 0 are not searched for. Rows sharing an inode share one entry and so get the
    // same owner. A row whose owner is not found keeps owningPid 0, or the row's default for inode
    // 0.
    if (p.inode != 0) wanted.emplace(p.inode, 0);
  }
  const std::unordered_map<std::uint64_t, std::uint32_t> found =
      owners(root, only != nullptr ? *only : allPids(root), std::move(wanted));
  std::vector<BasicRow<N>> rows;
  rows.reserve(parsed->size());
  for (const Parsed<N>& p : *parsed) {
    BasicRow<N> row = p.row;
    if (const auto it = found.find(p.inode); it != found.end()) row.owningPid = it->second;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

Result<std::vector<Row>> ParseTable(std::string_view text) { return parseTable<4>(text); }
Result<std::vector<Row6>> ParseTable6(std::string_view text) { return parseTable<16>(text); }
Result<std::vector<Row>> Read(const std::vector<std::uint32_t>* only) { return readTable<4>(only); }
Result<std::vector<Row6>> Read6(const std::vector<std::uint32_t>* only) { return readTable<16>(only); }

}  // namespace ov::platform::tcptable

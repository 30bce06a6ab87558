// The log's throughput: entries per second, plain and sealed, from 1 and 8 threads, with 150-byte and
// 4 KiB messages, next to a raw AES-256-GCM seal of a text of the same size and the keyed clcrypt
// sealing of that text; and redaction of long lines (16, 32 and 64 KiB) to show that its cost grows
// linearly with the line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ossl.h"
#include "clcrypt/clcrypt.h"
#include "logx/logx.h"
#include "logx/redact.h"

namespace {

const std::vector<std::string> kDeclared = {"https://center-a.example.test:8443", "relay-b.example.test",
                                            "relay-c.example.test"};
constexpr std::string_view kPassphrase = "bench-passphrase";

std::string& benchDir() {
  static std::string& dir = *new std::string;
  return dir;
}

// A message of exactly size bytes with what redaction looks for: an address with the declared port,
// a center URL and, at the end, a local path.
std::string message(std::size_t size) {
  const std::string head = "上报完成 peer=10.0.0.8:8443 url=wss://center-a.example.test:8443/ws/agent ";
  const std::string tail = " file=C:\\ProgramData\\Langyue\\vexoser.log";
  std::string text = head;
  while (text.size() + tail.size() < size) text += "detail ";
  text.resize(size - tail.size(), 'x');
  return text + tail;
}

void openLog(bool sealed) {
  ov::logx::detail::ResetForTests();
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovbench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  benchDir() = tmpl;
  ::setenv("OV_AGENT_DATA_DIR", tmpl.c_str(), 1);
  if (ov::logx::Init(false)) std::abort();
  ov::logx::DeclareSensitive(kDeclared);
  if (sealed) ov::logx::SetSecret(kPassphrase);
}

void setupPlain(const benchmark::State&) { openLog(false); }
void setupSealed(const benchmark::State&) { openLog(true); }
void teardown(const benchmark::State&) {
  ov::logx::Close();
  ov::logx::detail::ResetForTests();
  std::error_code ec;
  std::filesystem::remove_all(benchDir(), ec);
}

void BM_LogEntry(benchmark::State& state) {
  const std::string text = message(static_cast<std::size_t>(state.range(0)));
  std::int64_t n = 0;
  for (auto _ : state) ov::logx::Info(text, "task", "report.server", "n", ++n);
  state.SetItemsProcessed(state.iterations());
}

// The baseline: one AES-256-GCM seal of a text as long as the entry the log seals.
void BM_RawSeal(benchmark::State& state) {
  const std::string entry = "2025-03-01 08:05:09.042 [INFO] " + message(static_cast<std::size_t>(state.range(0))) +
                            " task=report.server n=1000";
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  for (auto _ : state) {
    ov::Result<std::string> sealed = ov::ossl::AesGcmSeal(key, nonce, entry);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}

// The other baseline, one write: a line as long as the sealed entry appended with its line feed, the
// file rotated at 4 MiB as the log does it.
void BM_AppendLine(benchmark::State& state) {
  const std::string entry = "2025-03-01 08:05:09.042 [INFO] " + message(static_cast<std::size_t>(state.range(0))) +
                            " task=report.server n=1000";
  const std::string line = ov::clcrypt::Sealer(kPassphrase).EncryptLine(entry).value();
  const std::string dir = benchDir();
  const std::string path = dir + "/append.log";
  const std::string older = path + ".1";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) std::abort();
  std::int64_t size = 0;
  char lineFeed = '\n';
  for (auto _ : state) {
    const iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lineFeed, 1}};
    const ssize_t written = ::writev(fd, parts, 2);
    if (written < 0) std::abort();
    size += written;
    if (size >= 4 * 1024 * 1024) {
      ::close(fd);
      ::unlink(older.c_str());
      ::rename(path.c_str(), older.c_str());
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
      if (fd < 0) std::abort();
      size = 0;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// What the log adds for a sealed entry: one clcrypt line of the same text under a key derived once
// (JSON string, nonce, seal and base64).
void BM_SealLine(benchmark::State& state) {
  const std::string entry = "2025-03-01 08:05:09.042 [INFO] " + message(static_cast<std::size_t>(state.range(0))) +
                            " task=report.server n=1000";
  const ov::clcrypt::Sealer sealer(kPassphrase);
  for (auto _ : state) {
    ov::Result<std::string> line = sealer.EncryptLine(entry);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}

// Redaction of one long line made of segments that every step matches.
void BM_RedactMixed(benchmark::State& state) {
  const ov::logx::detail::Sensitive sensitive = ov::logx::detail::WithDeclared({}, kDeclared);
  std::string line;
  while (line.size() < static_cast<std::size_t>(state.range(0))) {
    line += "peer 10.0.0.8:8443 url=https://relay-b.example.test/x path=C:\\a\\b.txt: ok ";
  }
  line.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ov::logx::detail::Redact(line, sensitive));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Redaction of one path whose last name runs over the whole line.
void BM_RedactLongPath(benchmark::State& state) {
  const ov::logx::detail::Sensitive sensitive = ov::logx::detail::WithDeclared({}, kDeclared);
  const std::string line = "open C:\\" + std::string(static_cast<std::size_t>(state.range(0)) - 8, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(ov::logx::detail::Redact(line, sensitive));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_RawSeal)->Arg(150)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SealLine)->Arg(150)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AppendLine)->Arg(150)->Arg(4096)->UseRealTime()->Setup(setupPlain)->Teardown(teardown);
BENCHMARK(BM_LogEntry)
    ->Name("BM_LogPlain")
    ->Arg(150)
    ->Arg(4096)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(setupPlain)
    ->Teardown(teardown);
BENCHMARK(BM_LogEntry)
    ->Name("BM_LogSealed")
    ->Arg(150)
    ->Arg(4096)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(setupSealed)
    ->Teardown(teardown);
BENCHMARK(BM_RedactMixed)->Arg(16 << 10)->Arg(32 << 10)->Arg(64 << 10);
BENCHMARK(BM_RedactLongPath)->Arg(16 << 10)->Arg(32 << 10)->Arg(64 << 10);

int main(int argc, char** argv) {
  // Keep glibc from returning the heap top to the system after every 64 KiB line: on virtual machines
  // the page faults and TLB flushes of that churn would be measured instead of the redaction.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The client program's landing and the task-file cache, with baselines measured in the same run:
//  - a landing pass over a valid landed 100 MiB program: the first pass of a run (one hash of the
//    landed file) and the passes after it (no hash), next to one SHA-256 of the same 100 MiB;
//  - EnsureFiles over 200 entries that are all ready, 10 of them packs of 4,000 files (the readiness
//    tests under the fetch lock);
//  - the fetch of a 256 MiB task file from a loopback HTTP server with its SHA-256, next to `curl -o`
//    followed by `sha256sum` of the same URL.
// Needs the programs curl and sha256sum (scripts/bench installs them).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/ossl.h"
#include "clientpkg/clientpkg.h"
#include "testutil/httpserver.h"

namespace {

namespace fs = std::filesystem;
using ov::clientpkg::Keeper;

// 100 << 20 is 104,857,600 bytes, exactly 100 blocks of 1 MiB, so the landed body and shaOfBlocks
// cover the same bytes; the task size is likewise 256 whole blocks.
constexpr std::int64_t kProgramSize = std::int64_t{100} << 20;
constexpr std::int64_t kTaskSize = std::int64_t{256} << 20;
constexpr int kEntries = 200;
// The first kPacks of the kEntries entries are packs of kPackFiles files each; the other 190 are
// single files.
constexpr int kPacks = 10;
constexpr int kPackFiles = 4000;

// mkdtemp fills in the XXXXXX in place, which is why the name is built in a writable std::string;
// an unset or empty TMPDIR falls back to /tmp, and failure aborts.
std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovbench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

// The machine of the benchmarks: a platform folder whose drive table maps D: into a temporary folder.
struct Machine {
  std::string root = tempDir();
  Machine() {
    fs::create_directories(root + "/platform");
    fs::create_directories(root + "/d");
    // Maps drive D to root/d, so a landing of "D:\\zovurer" resolves to root/d/zovurer; setenv
    // overwrites any OV_PLATFORM_DIR already set.
    std::ofstream(root + "/platform/drives.json")
        << fmt::format(R"({{"D": {{"root": "{}/d", "type": "fixed"}}}})", root);
    ::setenv("OV_PLATFORM_DIR", (root + "/platform").c_str(), 1);
  }
  // Runs at static destruction and removes every benchmark's data folder with the rest of root.
  ~Machine() { fs::remove_all(root); }
  // Each benchmark passes its own data folder, so keepers of different benchmarks keep separate
  // state.
  ov::clientpkg::Deps deps(const std::string& data) const {
    ov::clientpkg::Deps d;
    d.dataDir = [data] { return data; };
    d.primaryIP = [] { return std::string("10.0.0.1"); };
    return d;
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

// A block of 1 MiB that begins with "MZ"; bodies repeat it.
const std::string& block() {
  // Built once on first use; every body written or hashed here is a run of this same block.
  static const std::string b = [] {
    std::string s(1 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 7));
    s[0] = 'M';
    s[1] = 'Z';
    return s;
  }();
  return b;
}

std::string shaOfBlocks(std::int64_t size) {
  ov::ossl::Sha256Stream sha;
  // Hashes whole blocks while n < size, so a size is rounded up to a multiple of 1 MiB: 100 MiB
  // gives 100 updates.
  for (std::int64_t n = 0; n < size; n += static_cast<std::int64_t>(block().size())) sha.Update(block());
  return sha.FinalHex();
}

// ---- Landing ----------------------------------------------------------------------------------------

struct LandingSetup {
  ov::clientpkg::Pkg pkg;
  std::string data = machine().root + "/land-data";
  LandingSetup() {
    pkg.version = "5.0.0";
    pkg.url = "http://127.0.0.1:1/never";
    // The hash covers only the 100 MiB body; the ExeTail appended after it is not part of it.
    pkg.sha256 = shaOfBlocks(kProgramSize);
    pkg.size = kProgramSize;
    pkg.landing = "D:\\zovurer";
    // The program is written to its landing place up front, so the passes only check what is
    // already there.
    fs::create_directories(machine().root + "/d/zovurer");
    std::ofstream out(machine().root + "/d/zovurer/zovurer.exe", std::ios::binary);
    for (std::int64_t n = 0; n < kProgramSize; n += static_cast<std::int64_t>(block().size())) out << block();
    out << ov::clientpkg::ExeTail(pkg);
  }
};

LandingSetup& landing() {
  static LandingSetup s;
  return s;
}

void BM_LandingFirstPass(benchmark::State& state) {
  LandingSetup& s = landing();
  for (auto _ : state) {
    // A new Keeper each iteration makes every pass the first of its keeper; SetBytesProcessed then
    // reports throughput over 100 MiB per pass.
    std::shared_ptr<Keeper> k = Keeper::New(machine().deps(s.data));
    k->Ensure(s.pkg);
    if (!k->Status() || k->Status()->state != "ok") state.SkipWithError("not confirmed");
  }
  state.SetBytesProcessed(state.iterations() * kProgramSize);
}
BENCHMARK(BM_LandingFirstPass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_LandingNextPass(benchmark::State& state) {
  LandingSetup& s = landing();
  std::shared_ptr<Keeper> k = Keeper::New(machine().deps(s.data));
  // This untimed call pays the first pass, so the timed loop measures only the passes after it.
  k->Ensure(s.pkg);
  for (auto _ : state) k->Ensure(s.pkg);
  if (!k->Status() || k->Status()->state != "ok") state.SkipWithError("not confirmed");
}
BENCHMARK(BM_LandingNextPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Sha256Of100MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shaOfBlocks(kProgramSize));
  state.SetBytesProcessed(state.iterations() * kProgramSize);
}
BENCHMARK(BM_Sha256Of100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- EnsureFiles over a ready cache -----------------------------------------------------------------

void BM_EnsureFiles200Ready(benchmark::State& state) {
  const std::string data = machine().root + "/ensure-data";
  const std::string dir = data + "/clfiles";
  fs::create_directories(dir);
  std::vector<ov::clientpkg::TaskFile> list;
  for (int i = 0; i < kEntries; ++i) {
    // The sha names the entry's place in the cache; it is not the hash of the content written
    // there.
    const std::string sha = ov::ossl::Sha256Hex(fmt::format("entry {}", i));
    ov::clientpkg::TaskFile f{"http://127.0.0.1:1/never", {}, sha, 0, "", "", ""};
    if (i < kPacks) {
      f.pack = "zip";
      f.entry = "bin/main.exe";
      ov::json::Array files;
      for (int j = 0; j < kPackFiles; ++j) {
        // j == 0 is the pack's entry file; the others spread over 40 folders, e.g. j = 41 gives
        // d01/f0041.dat.
        const std::string rel = j == 0 ? std::string("bin/main.exe") : fmt::format("d{:02d}/f{:04d}.dat", j % 40, j);
        fs::create_directories(fs::path(dir + "/" + sha + "/" + rel).parent_path());
        // Each pack file holds 12 bytes, matching the "s" of 12 recorded for it in the pack's .ok
        // file.
        std::ofstream(dir + "/" + sha + "/" + rel) << "MZ0123456789";
        files.push_back(ov::json::Object{{"p", rel}, {"s", 12}});
      }
      std::ofstream(dir + "/" + sha + "/.ok") << ov::json::Write(ov::json::Object{{"sha", sha}, {"files", files}});
    } else {
      std::ofstream(dir + "/" + sha) << "MZ task program";
      // "MZ task program" is 15 bytes long.
      f.size = 15;
    }
    list.push_back(std::move(f));
  }
  std::shared_ptr<Keeper> k = Keeper::New(machine().deps(data));
  for (auto _ : state) {
    k->EnsureFiles(list);
    // Waiting for background work is untimed, so only the EnsureFiles call itself is measured, yet
    // each iteration starts with no work pending.
    state.PauseTiming();
    if (!k->WaitIdle(std::chrono::seconds(60))) state.SkipWithError("background work did not end");
    state.ResumeTiming();
  }
  // A .part file beside the last (single-file) entry would mean a ready entry was downloaded
  // anyway.
  if (fs::exists(dir + "/" + list.back().sha + ".part")) state.SkipWithError("a ready file was fetched");
}
BENCHMARK(BM_EnsureFiles200Ready)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// ---- Fetch of a 256 MiB task file -------------------------------------------------------------------

void serve(ov::testutil::HttpServer::Conn& c) {
  if (c.Request().target != "/task.exe") {
    c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Sends a Content-Length of 256 MiB, then 256 blocks; a failed write means the client is gone,
  // so serving stops.
  if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kTaskSize))) return;
  for (std::int64_t sent = 0; sent < kTaskSize; sent += static_cast<std::int64_t>(block().size())) {
    if (!c.Write(block())) return;
  }
}

ov::testutil::HttpServer& server() {
  // One static server is shared by the fetch benchmark and the curl baseline.
  static ov::testutil::HttpServer s(serve);
  return s;
}

void BM_FetchTaskFile256MiB(benchmark::State& state) {
  const std::string data = machine().root + "/fetch-data";
  const ov::clientpkg::TaskFile f{server().Url("/task.exe"), {}, shaOfBlocks(kTaskSize), kTaskSize, "", "", ""};
  std::shared_ptr<Keeper> k = Keeper::New(machine().deps(data));
  for (auto _ : state) {
    // The fetch runs in the background, so WaitIdle stays inside the timed region.
    k->EnsureFiles({f});
    if (!k->WaitIdle(std::chrono::minutes(5))) state.SkipWithError("fetch did not end");
    state.PauseTiming();
    if (!fs::exists(data + "/clfiles/" + f.sha)) state.SkipWithError("fetch failed");
    // Deleting the file untimed makes the next iteration fetch it again.
    fs::remove(data + "/clfiles/" + f.sha);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTaskSize);
}
BENCHMARK(BM_FetchTaskFile256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlThenSha256sum256MiB(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string command =
      fmt::format("curl -s -o {0}/task.exe {1} && sha256sum {0}/task.exe >/dev/null", dir, server().Url("/task.exe"));
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
    fs::remove(dir + "/task.exe");
  }
  state.SetBytesProcessed(state.iterations() * kTaskSize);
  fs::remove_all(dir);
}
BENCHMARK(BM_CurlThenSha256sum256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Builds the machine, and so sets OV_PLATFORM_DIR, before the benchmark library starts any
  // thread.
  machine();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

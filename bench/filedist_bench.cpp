// File distribution against baselines measured in the same run:
//  - a 1 GiB download from a loopback HTTP server with its SHA-256 (filedist::Run, action transfer)
//    next to `curl -o` followed by `sha256sum` of the same URL;
//  - unpacking an archive of 10,000 small files (filedist::Run, action unzip, the archive from the
//    same server) next to `bsdtar -xf` of the same archive, with the number of progress messages.
// Needs the programs curl, sha256sum and bsdtar (scripts/bench installs them).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "filedist/filedist.h"
#include "testutil/httpserver.h"

namespace {

namespace fs = std::filesystem;

// Equals 2^30 bytes, an exact multiple of the 1 MiB block, so the server sends exactly 1024 blocks
// and no partial one.
constexpr std::int64_t kBigSize = std::int64_t{1} << 30;
// Number of entries makeZip writes; BM_Unzip10000Files checks unzippedFiles against it.
constexpr int kSmallFiles = 10000;

// Function-local static filled once in main before any benchmark runs; serve and the bsdtar
// benchmark only read it afterwards.
std::string& zipBytes() {
  static std::string bytes;
  return bytes;
}

// The big body is a repeated 1 MiB block, written straight from memory.
void serve(ov::testutil::HttpServer::Conn& c) {
  // Dispatches on the request target; any other target gets a 404 with an empty body.
  if (c.Request().target == "/big.bin") {
    static const std::string block = [] {
      std::string b(1 << 20, '\0');
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) ^ (i >> 7));
      return b;
    }();
    // Content-Length is announced before the body. A failed Write returns at once, so a client
    // that drops the connection stops the sending.
    if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kBigSize))) return;
    for (std::int64_t sent = 0; sent < kBigSize; sent += static_cast<std::int64_t>(block.size())) {
      if (!c.Write(block)) return;
    }
    return;
  }
  if (c.Request().target == "/files.zip") {
    const std::string& z = zipBytes();
    if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", z.size()))) return;
    c.Write(z);
    return;
  }
  c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Writes a zip into a string: the write callback gets &out as its client data and appends each
// chunk, returning n so libarchive counts every byte as written.
std::string makeZip(int files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (int i = 0; i < files; ++i) {
    // Names spread over 50 folders; for example i = 123 gives dir23/file00123.txt with the body
    // "small file 123 " followed by 123 x's and a newline, since i % 200 = 123.
    const std::string name = fmt::format("dir{:02d}/file{:05d}.txt", i % 50, i);
    const std::string body = fmt::format("small file {} {}\n", i, std::string(static_cast<std::size_t>(i % 200), 'x'));
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size must be set before the header is written; libarchive writes no more data for an
    // entry than the size declared.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  // The archive in out is complete only after close has flushed the final records.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX in place and creates a unique directory. An unset or empty TMPDIR
  // falls back to /tmp, and a failure aborts the whole run.
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovbench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

ov::testutil::HttpServer& server() {
  // Started on first use and shared by every benchmark in this process.
  static ov::testutil::HttpServer s(serve);
  return s;
}

void runOrAbort(const std::string& command) {
  // Any nonzero status, whether the command failed or the shell could not run, aborts the process
  // instead of timing a failed command.
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_Download1GiB(benchmark::State& state) {
  const std::string dir = tempDir();
  ov::filedist::Request req;
  req.urls = {server().Url("/big.bin")};
  req.fileName = "big.bin";
  req.destDir = dir;
  req.action = "transfer";
  for (auto _ : state) {
    ov::Result<ov::filedist::Result> r = ov::filedist::Run({}, req);
    // A failed run or a wrong size marks the benchmark as errored instead of reporting a time.
    if (!r || r->size != kBigSize) state.SkipWithError("download failed");
    // Removing the file makes each iteration download from scratch; the removal falls inside the
    // timed region.
    fs::remove(dir + "/big.bin");
  }
  // With three iterations this records 3 × 2^30 bytes, which the library turns into a throughput.
  state.SetBytesProcessed(state.iterations() * kBigSize);
  fs::remove_all(dir);
}
// Real time is used because most of the work runs in the server thread and, for the curl baseline,
// in child processes, which this process's CPU time does not count.
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlThenSha256sum1GiB(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string command =
      fmt::format("curl -s -o {0}/big.bin {1} && sha256sum {0}/big.bin >/dev/null", dir, server().Url("/big.bin"));
  for (auto _ : state) {
    runOrAbort(command);
    fs::remove(dir + "/big.bin");
  }
  state.SetBytesProcessed(state.iterations() * kBigSize);
  fs::remove_all(dir);
}
BENCHMARK(BM_CurlThenSha256sum1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Unzip10000Files(benchmark::State& state) {
  const std::string dir = tempDir();
  ov::filedist::Request req;
  req.urls = {server().Url("/files.zip")};
  req.fileName = "files.zip";
  req.destDir = dir;
  req.action = "unzip";
  std::int64_t unzipReports = 0;
  const ov::filedist::Progress progress = [&](std::string_view stage, int, std::int64_t, std::int64_t,
                                              std::string_view) {
    // Only progress calls of the unzip stage are counted; the download stage's calls are ignored.
    if (stage == "unzip") ++unzipReports;
  };
  for (auto _ : state) {
    ov::Result<ov::filedist::Result> r = ov::filedist::Run(progress, req);
    if (!r || r->unzippedFiles != kSmallFiles) state.SkipWithError("unzip failed");
    state.PauseTiming();
    // Clearing the files folder under dir keeps each extraction from starting on existing output;
    // the pause keeps that removal out of the figure.
    fs::remove_all(dir + "/files");
    state.ResumeTiming();
  }
  state.counters["unzip_progress_messages"] =
      static_cast<double>(unzipReports) / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_Unzip10000Files)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BsdtarExtract10000Files(benchmark::State& state) {
  const std::string dir = tempDir();
  {
    // The archive is written to disk once before the loop, so bsdtar's timing includes no
    // download.
    std::FILE* f = std::fopen((dir + "/files.zip").c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(zipBytes().data(), 1, zipBytes().size(), f);
    std::fclose(f);
  }
  // mkdir -p recreates the output folder on each run, since the loop removes it after every
  // extraction.
  const std::string command = fmt::format("mkdir -p {0}/out && bsdtar -xf {0}/files.zip -C {0}/out", dir);
  for (auto _ : state) {
    runOrAbort(command);
    state.PauseTiming();
    fs::remove_all(dir + "/out");
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BsdtarExtract10000Files)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The archive is built before the benchmarks start, so the server and the bsdtar baseline see
  // the complete bytes.
  zipBytes() = makeZip(kSmallFiles);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The main of every fuzz target. With paths it replays them (files, and the files of folders in name
// order) through the target, one after another, and prints how many it ran: the corpus replay of the
// tests. Without paths it runs the one input on standard input, as the fuzzer starts it; under the
// fuzzer's run-time (the fuzz build, OV_FUZZ_PERSISTENT) it runs many inputs per process, each taken
// from the fuzzer's shared memory. With OV_FUZZ_REPLAY_TIMES set, the replay prints each input's
// milliseconds and path to standard output (scripts/fuzz keeps no slow input from the queue).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz.h"

#if OV_FUZZ_PERSISTENT
// The fuzzer's run-time (afl-compiler-rt.o).
extern "C" {
int __afl_sharedmem_fuzzing = 1;  // the inputs come through shared memory
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_persistent_loop(unsigned int runs);
void __afl_manual_init();
}
// The markers by which afl-fuzz recognises a persistent target whose fork server starts in main.
[[gnu::used]] static const char kPersistentMarker[] = "##SIG_AFL_PERSISTENT##";
[[gnu::used]] static const char kDeferredMarker[] = "##SIG_AFL_DEFER_FORKSRV##";
#endif

namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// The files of the argument, sorted, so that every replay runs the same inputs in the same order.
std::vector<std::filesystem::path> FilesOf(const std::filesystem::path& arg) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (std::filesystem::is_directory(arg, ec)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(arg);
  }
  return files;
}

int Replay(int argc, char** argv) {
  const bool times = std::getenv("OV_FUZZ_REPLAY_TIMES") != nullptr;
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& file : FilesOf(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      // Named first, so that the input of a crash is known.
      std::fprintf(stderr, "%s\n", file.c_str());
      const auto start = std::chrono::steady_clock::now();
      Run(ReadAll(in));
      if (times) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%lld %s\n", static_cast<long long>(ms.count()), file.c_str());
      }
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return Replay(argc, argv);
#if OV_FUZZ_PERSISTENT
  __afl_manual_init();
  while (__afl_persistent_loop(10000) != 0) {
    if (__afl_fuzz_ptr == nullptr) {  // started outside the fuzzer
      Run(ReadAll(std::cin));
      continue;
    }
    Run(std::string(reinterpret_cast<const char*>(__afl_fuzz_ptr), *__afl_fuzz_len));
  }
#else
  Run(ReadAll(std::cin));
#endif
  return 0;
}

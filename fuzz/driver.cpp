// The main of every fuzz target. With paths it replays them (files, and the files of folders in name
// order) through the target, one after another, and prints how many it ran: the corpus replay of the
// tests. Without paths it runs the one input on standard input, as the fuzzer starts it; under the
// fuzzer's compiler with persistent mode it runs many inputs per process.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz.h"

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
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
      Run(ReadAll(in));
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return Replay(argc, argv);
#ifdef __AFL_FUZZ_TESTCASE_LEN
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(1000)) {
    Run(std::string(reinterpret_cast<const char*>(buf), __AFL_FUZZ_TESTCASE_LEN));
  }
#else
  std::ios::sync_with_stdio(false);
  std::string input = ReadAll(std::cin);
  Run(input);
#endif
  return 0;
}

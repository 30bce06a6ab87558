// The coverage hook of the fuzz build. The project's g++ calls __sanitizer_cov_trace_pc at every basic
// block (-fsanitize-coverage=trace-pc); the hook records the block's address as an edge in the map of
// the fuzzer's run-time (afl-compiler-rt.o from the AFL++ package), which also brings the fork server,
// the persistent loop and the inputs in shared memory.
#include <cstdint>

extern "C" void __afl_trace(unsigned int location);  // counts the edge (previous location, location)

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // The map holds 64 KiB of counters: fold the address into 16 bits.
  __afl_trace(static_cast<unsigned>((pc >> 4) ^ (pc >> 20)) & 0xffffu);
}

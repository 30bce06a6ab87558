#include "base/memory.h"

#include <malloc.h>

#include <atomic>
#include <climits>

namespace ov::memory {

namespace {

// Whether GiveBack trims: set by Apply at the start of the process, read by any thread.
std::atomic<bool> giveBackOn{false};

}  // namespace

bool Apply(const Settings& settings) {
  giveBackOn.store(settings.giveBack, std::memory_order_relaxed);
  if (settings.mmapThreshold == 0) return true;
  return settings.mmapThreshold <= INT_MAX &&
         ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(settings.mmapThreshold)) == 1;
}

void GiveBack() {
  if (giveBackOn.load(std::memory_order_relaxed)) {
    (void)::malloc_trim(0);  // its result says only whether anything went back
  }
}

}  // namespace ov::memory

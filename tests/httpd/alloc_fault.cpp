// The test runner's global operator new and delete: malloc and free, except for the one allocation
// that FailNextAllocationOf names. The array and aligned forms stay the runtime's own, each pair with
// its own release.
#include "httpd/alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> failSize{0};  // 0: none armed

}  // namespace

namespace ov::httpdtest {

void FailNextAllocationOf(std::size_t size) { failSize.store(size); }

}  // namespace ov::httpdtest

void* operator new(std::size_t size) {
  std::size_t armed = size;
  if (size != 0 && failSize.load(std::memory_order_relaxed) == size && failSize.compare_exchange_strong(armed, 0)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

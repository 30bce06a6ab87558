// Thread names through pthread_setname_np, which takes at most 15 bytes and a terminating zero.
#include "base/threadname.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace ov {

namespace {

// The length of the name's head that fits: a cut inside a UTF-8 sequence backs off its
// continuation bytes (10xxxxxx).
std::size_t fittingLength(std::string_view name) {
  std::size_t n = std::min(name.size(), kThreadNameMax);
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  return n;
}

}  // namespace

std::string ThreadNameOf(std::string_view name) { return std::string(name.substr(0, fittingLength(name))); }

void SetThreadName(std::string_view name) noexcept {
  std::array<char, kThreadNameMax + 1> buf{};
  name.copy(buf.data(), fittingLength(name));
  (void)::pthread_setname_np(::pthread_self(), buf.data());  // a refused name leaves the thread's old one
}

std::string CurrentThreadName() {
  std::array<char, kThreadNameMax + 1> buf{};
  if (::pthread_getname_np(::pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

}  // namespace ov

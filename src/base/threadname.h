// Thread names: what top -H, ps -L, gdb and a core dump show for a thread, so that the gateway's
// serving threads, the link's and the detector's can be told apart. The system keeps at most 15
// bytes of a name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

constexpr std::size_t kThreadNameMax = 15;

// The first bytes of name that fit a thread name: at most 15, never cutting a UTF-8 sequence.
std::string ThreadNameOf(std::string_view name);
// Names the calling thread (cut as ThreadNameOf cuts). A name the system refuses leaves the old one.
void SetThreadName(std::string_view name) noexcept;
// The calling thread's name; empty when the system cannot tell.
std::string CurrentThreadName();

}  // namespace ov

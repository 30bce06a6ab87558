// The allocator settings of this process (glibc malloc) and the hand-back of memory it has freed.
//
// Left to itself, glibc keeps what a burst has freed. After a large block is freed it raises its mmap
// threshold to that block's size, so that later blocks of that size come from the heaps and stay
// there; and memory freed inside a heap, between blocks still in use, goes back to the system only
// through malloc_trim. The agent holds the threshold, so that a block from it up (a client PC's 1 MB
// snapshot, its text for the center) is mapped on its own and unmapped when it is freed, and trims the
// heaps once a burst of work is over: each lane of the gateway's posts gives back when its thread
// ends after one. Neither part alone brings a flood's memory back (bench/flood_rss.cpp: 100 PCs
// posting 1 MB at once leave about 300 MiB with the threshold alone, 50 to 120 MiB with the trim
// alone, under 5 MiB with both); a smaller number of arenas saved nothing beyond them, and other fixed
// thresholds (1, 4, 32 MiB) did no better than glibc's first one. The price is paging: blocks mapped
// and dropped are faulted in again by the next burst.
#pragma once

#include <cstddef>

namespace ov::memory {

struct Settings {
  // Blocks from this size up are mapped on their own; 0 leaves glibc's moving threshold.
  std::size_t mmapThreshold = 128 * 1024;
  // Whether GiveBack trims the heaps.
  bool giveBack = true;
};

// The agent's settings: glibc's first threshold, held; giving back after bursts.
inline constexpr Settings kAgent{};

// Applies settings to this process's allocator. Call once, first thing in main, before any thread
// starts. False when the allocator refused the threshold; the process then goes on with glibc's.
bool Apply(const Settings& settings = kAgent);

// Hands the memory that is free inside the allocator's heaps back to the system, when the settings
// applied ask for it; else nothing (a process that applied none, a test runner or a tool, keeps
// glibc's behaviour). For the end of a burst, not for a loop: it walks every heap, holding each one's
// lock in turn, with one madvise call per free block it hands back (about 2 s for the 500 MiB a flood
// leaves, on a virtual machine where such a call takes 200 us); the blocks allocated next fault their
// pages in again. Any thread.
void GiveBack();

}  // namespace ov::memory

// GrowingFile: the size a file's writer has reached and whether the file is whole or cut, with the
// wake-ups of the answers that wait for more of it. One lock guards both; the wake-ups run after it is
// let go, on the writer's thread, so that an answer's next step is posted to its own strand from there.
#include <algorithm>
#include <exception>
#include <utility>

#include "httpd/httpd.h"

namespace ov::httpd {

std::shared_ptr<GrowingFile> GrowingFile::Whole(std::uint64_t size) {
  auto file = std::make_shared<GrowingFile>();
  file->Grew(size);
  file->Finish();
  return file;
}

void GrowingFile::Grew(std::uint64_t size) { change(size, End::kGrowing); }

void GrowingFile::Finish() { change(0, End::kWhole); }

void GrowingFile::Cut() { change(0, End::kCut); }

void GrowingFile::change(std::uint64_t size, End end) {
  std::vector<std::function<void()>> woken;
  {
    const std::lock_guard lock(mu_);
    if (state_.end != End::kGrowing) return;
    state_.size = std::max(state_.size, size);
    state_.end = end;
    // The wake-ups this change is for leave the list; the others keep their place.
    const auto ready = [&](const Waiter& w) { return end != End::kGrowing || w.atLeast <= state_.size; };
    for (Waiter& w : waiters_) {
      if (ready(w)) woken.push_back(std::move(w.wake));
    }
    std::erase_if(waiters_, ready);
  }
  for (const std::function<void()>& wake : woken) {
    try {
      wake();
    } catch (const std::exception&) {
      (void)0;  // a wake-up that fails (memory ran out) ends its own reader only; the others still run
    }
  }
}

std::optional<GrowingFile::State> GrowingFile::Await(std::uint64_t atLeast, std::function<void()> wake) {
  const std::lock_guard lock(mu_);
  if (state_.end != End::kGrowing || state_.size >= atLeast) return state_;
  waiters_.push_back(Waiter{atLeast, std::move(wake)});
  return std::nullopt;
}

GrowingFile::State GrowingFile::Now() const {
  const std::lock_guard lock(mu_);
  return state_;
}

std::size_t GrowingFile::Waiting() const {
  const std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace ov::httpd

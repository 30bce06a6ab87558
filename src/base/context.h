// A cancellation context in the manner of Go's context.Context: a stop token and an optional deadline.
// Operations that block take one and give up when it is cancelled or its deadline passes.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace ov {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  // A child with a deadline d from now (the earlier of the two when this one has a deadline already).
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  const std::stop_token& Stop() const { return stop_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left until the deadline (nullopt without one; zero or less once passed).
  std::optional<Clock::duration> Remaining() const;

  bool Cancelled() const { return stop_.stop_requested(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // nullopt while the context is live; else "context canceled" (kind Cancelled) or
  // "context deadline exceeded" (kind Timeout), as Go words them.
  std::optional<Error> Err() const;

  static const Error& ErrCanceled();
  static const Error& ErrDeadlineExceeded();

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace ov

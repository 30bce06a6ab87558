/*
 * Derives child contexts that share the parent's stop token and can only tighten its deadline, and
 * reports the context's state as Go-worded errors.
 */
#include "base/context.h"

#include <algorithm>

namespace ov {

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const {
  Context child = *this;
  // The min means a child never outlives its parent: with the parent due in 5 s and a child asked
  // for 10 s, the child's deadline stays at 5 s.
  child.deadline_ = deadline_ ? std::min(*deadline_, t) : t;
  return child;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - Clock::now();
}

std::optional<Error> Context::Err() const {
  // Cancellation wins when both hold.
  if (Cancelled()) return ErrCanceled();
  if (Expired()) return ErrDeadlineExceeded();
  return std::nullopt;
}

const Error& Context::ErrCanceled() {
  static const Error err = Error::Sentinel("context canceled", ErrKind::Cancelled);
  return err;
}

const Error& Context::ErrDeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded", ErrKind::Timeout);
  return err;
}

}  // namespace ov

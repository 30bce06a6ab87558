// Thread rules that the code states and the check builds test. The annotations say which lock guards
// a member and which lock a function needs: documentation under g++, checked by clang's thread-safety
// analysis (-Wthread-safety; the std lock types carry no annotations in libstdc++, so that analysis
// needs an annotated scoped lock before it can pass). ov::Mutex is a std::mutex that knows, in check
// builds, which thread holds it; OV_DCHECK and OV_DCHECK_ON_STRAND test a rule where it matters.
//
// Check builds are every build type but Release (CMake defines OV_CHECKED_BUILD for them: the dev,
// asan, tsan and fuzz presets); in Release every check compiles to nothing and ov::Mutex is a plain
// std::mutex in a wrapper of the same size.
#pragma once

#include <mutex>

#if defined(OV_CHECKED_BUILD)
#include <atomic>
#include <thread>
#endif

#if defined(__clang__)
#define OV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define OV_CAPABILITY(name) OV_THREAD_ANNOTATION(capability(name))
// A member read and written only with the lock held.
#define OV_GUARDED_BY(lock) OV_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is read and written only with the lock held.
#define OV_PT_GUARDED_BY(lock) OV_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called only with the locks held (its caller took them).
#define OV_REQUIRES(...) OV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the locks (it takes them itself).
#define OV_EXCLUDES(...) OV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OV_ACQUIRE(...) OV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OV_TRY_ACQUIRE(...) OV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OV_RELEASE(...) OV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OV_ASSERT_CAPABILITY(lock) OV_THREAD_ANNOTATION(assert_capability(lock))

namespace ov::threadcheck {

// Writes "check failed: <condition> at <file>:<line>" to standard error and aborts.
[[noreturn]] void Failed(const char* condition, const char* file, int line) noexcept;

}  // namespace ov::threadcheck

// In check builds: aborts with the condition, file and line when cond is false. In Release the
// condition is not evaluated (it is still compiled, so its names stay checked).
#if defined(OV_CHECKED_BUILD)
#define OV_DCHECK(cond) ((cond) ? (void)0 : ::ov::threadcheck::Failed(#cond, __FILE__, __LINE__))
#else
#define OV_DCHECK(cond) ((void)sizeof(!(cond)))
#endif

// The caller runs on the given strand (anything with running_in_this_thread(): an Asio strand, a
// strand executor): base itself knows nothing of Asio.
#define OV_DCHECK_ON_STRAND(strand) OV_DCHECK((strand).running_in_this_thread())

namespace ov {

// A mutual-exclusion lock for std::lock_guard, std::unique_lock, std::scoped_lock and
// std::condition_variable_any (the lower-case members are the standard's names for a lock). In check
// builds it remembers its holder: AssertHeld aborts when the calling thread does not hold it, and a
// thread that locks it twice aborts instead of hanging. Any thread may use it.
class OV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() OV_ACQUIRE() {
    checkNotHeld();
    mu_.lock();
    setHolder();
  }
  bool try_lock() OV_TRY_ACQUIRE(true) {
    checkNotHeld();
    if (!mu_.try_lock()) return false;
    setHolder();
    return true;
  }
  void unlock() OV_RELEASE() {
    AssertHeld();
    clearHolder();
    mu_.unlock();
  }

  // In check builds: aborts unless the calling thread holds the lock. Nothing in Release.
  void AssertHeld() const OV_ASSERT_CAPABILITY(this) {
#if defined(OV_CHECKED_BUILD)
    OV_DCHECK(holder_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

 private:
#if defined(OV_CHECKED_BUILD)
  // Only the holder writes its own id, and clears it before it unlocks: a thread reads its own id
  // here exactly while it holds the lock, so relaxed order is enough.
  void checkNotHeld() const { OV_DCHECK(holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()); }
  void setHolder() { holder_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void clearHolder() { holder_.store(std::thread::id(), std::memory_order_relaxed); }
  std::atomic<std::thread::id> holder_{};
#else
  void checkNotHeld() const {}
  void setHolder() {}
  void clearHolder() {}
#endif
  std::mutex mu_;
};

}  // namespace ov

// Thread rules that the code states and the check builds test. The annotations say which lock guards
// a member and which lock a function needs: documentation under g++, checked by clang's thread-safety
// analysis (-Wthread-safety; the std lock types carry no annotations in libstdc++, so that analysis
// needs an annotated scoped lock before it can pass). ov::Mutex is a std::mutex that knows, in check
// builds, which thread holds it, ov::SharedMutex likewise a std::shared_mutex and its writer;
// OV_DCHECK and OV_DCHECK_ON_STRAND test a rule where it matters.
//
// Check builds are every build type but Release (CMake defines OV_CHECKED_BUILD for them: the dev,
// asan, tsan and fuzz presets); in Release every check compiles to nothing and ov::Mutex and
// ov::SharedMutex are the plain standard locks in wrappers of the same size.
#pragma once

#include <mutex>
#include <shared_mutex>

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
// The same for a lock that readers share.
#define OV_ACQUIRE_SHARED(...) OV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OV_TRY_ACQUIRE_SHARED(...) OV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define OV_RELEASE_SHARED(...) OV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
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

namespace ov::threadcheck {

// In check builds, the thread that holds a lock alone; empty in Release. Only the holder writes its
// own id, and clears it before it unlocks: a thread reads its own id here exactly while it holds the
// lock, so relaxed order is enough.
class Holder {
 public:
  void AssertHere() const {
#if defined(OV_CHECKED_BUILD)
    OV_DCHECK(holder_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }
  void AssertNotHere() const {
#if defined(OV_CHECKED_BUILD)
    OV_DCHECK(holder_.load(std::memory_order_relaxed) != std::this_thread::get_id());
#endif
  }
  void Set() {
#if defined(OV_CHECKED_BUILD)
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void Clear() {
#if defined(OV_CHECKED_BUILD)
    holder_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

 private:
#if defined(OV_CHECKED_BUILD)
  std::atomic<std::thread::id> holder_{};
#endif
};

}  // namespace ov::threadcheck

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
    holder_.AssertNotHere();
    mu_.lock();
    holder_.Set();
  }
  bool try_lock() OV_TRY_ACQUIRE(true) {
    holder_.AssertNotHere();
    if (!mu_.try_lock()) return false;
    holder_.Set();
    return true;
  }
  void unlock() OV_RELEASE() {
    AssertHeld();
    holder_.Clear();
    mu_.unlock();
  }

  // In check builds: aborts unless the calling thread holds the lock. Nothing in Release.
  void AssertHeld() const OV_ASSERT_CAPABILITY(this) { holder_.AssertHere(); }

 private:
  [[no_unique_address]] threadcheck::Holder holder_;
  std::mutex mu_;
};

// A readers-writer lock: std::unique_lock and std::lock_guard take it alone (the writer),
// std::shared_lock shares it among readers. In check builds it remembers its writer: AssertHeld
// aborts unless the calling thread holds it alone, and a thread that takes it (alone or shared) while
// it holds it alone aborts instead of hanging. Its readers are not tracked (that would take a set of
// threads), so a reader cannot be asserted and a thread that takes a shared hold twice is not caught.
// Any thread may use it.
class OV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() OV_ACQUIRE() {
    writer_.AssertNotHere();
    mu_.lock();
    writer_.Set();
  }
  bool try_lock() OV_TRY_ACQUIRE(true) {
    writer_.AssertNotHere();
    if (!mu_.try_lock()) return false;
    writer_.Set();
    return true;
  }
  void unlock() OV_RELEASE() {
    AssertHeld();
    writer_.Clear();
    mu_.unlock();
  }

  void lock_shared() OV_ACQUIRE_SHARED() {
    writer_.AssertNotHere();
    mu_.lock_shared();
  }
  bool try_lock_shared() OV_TRY_ACQUIRE_SHARED(true) {
    writer_.AssertNotHere();
    return mu_.try_lock_shared();
  }
  void unlock_shared() OV_RELEASE_SHARED() { mu_.unlock_shared(); }

  // In check builds: aborts unless the calling thread holds the lock alone. Nothing in Release.
  void AssertHeld() const OV_ASSERT_CAPABILITY(this) { writer_.AssertHere(); }

 private:
  [[no_unique_address]] threadcheck::Holder writer_;
  std::shared_mutex mu_;
};

}  // namespace ov

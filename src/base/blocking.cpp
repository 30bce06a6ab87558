#include "base/blocking.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "base/threadname.h"
#include "base/unexpected.h"

namespace ov {

namespace {

constexpr std::chrono::hours kLongestIdle{24};

}  // namespace

// Wake-ups are handed on: at most one sleeping thread is being woken at a time, and each thread that
// takes work wakes (or starts) the next one while more work waits than threads are on their way to it.
// A burst of short work is thus taken by the few threads awake, while work that blocks still gets a
// thread of its own, up to the bound, one wake-up after the other. The thread woken is the one that
// fell asleep last: the others stay asleep until their idle time has passed, and end. A thread whose
// work is done sleeps at once. Looking out for more a while first (64 yields) did not pay in
// bench_gateway, 500 PCs posting as fast as they are answered: 0.34-0.38x of a minimal server's rate
// with it, 0.36-0.54x without (snap); 0.36-0.63x and 0.34-0.54x (snapfwd). A café's PCs post far
// slower, too far apart for a thread that looks out to catch the next.
struct BlockingExecutor::State {
  State(std::size_t max, Options o) : maxThreads(std::max<std::size_t>(1, max)), opts(std::move(o)) {
    if (opts.clock == nullptr) opts.clock = &Clock::Real();
    if (opts.idleEnd <= Clock::Duration::zero()) opts.idleEnd = kIdleEnd;
    opts.idleEnd = std::min<Clock::Duration>(opts.idleEnd, kLongestIdle);
  }

  // A thread asleep until work is handed to it, its idle time passes or the executor closes.
  struct Sleeper {
    std::stop_source wake;
    bool woken = false;  // handed a wake-up (under the lock)
  };

  const std::size_t maxThreads;
  Options opts;
  mutable std::mutex mu;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::vector<Sleeper*> sleepers;  // threads asleep waiting for work, the last to fall asleep at the back
  std::size_t starting = 0;        // threads started that have not looked at the queue yet
  std::size_t running = 0;         // work that has started and not returned
  std::size_t ranSinceQuiet = 0;   // pieces of work run since onQuiet was last called
  bool waking = false;             // a sleeping thread has been woken and is not up yet
  bool closed = false;

  // With the lock held: more work waits than threads are on their way to it.
  bool unattended() const { return queue.size() > starting + (waking ? 1 : 0); }

  // With the lock held: wakes or starts a thread when more work waits than threads are on their way.
  // False when no thread could be started and none runs.
  bool summon(const std::shared_ptr<State>& self) {
    if (!unattended()) return true;
    if (!sleepers.empty()) {
      if (!waking) wakeLastAsleep();
      return true;
    }
    if (threads.size() >= maxThreads) return true;  // the work waits for a thread to be free
    try {
      threads.emplace_back([self] { Work(self); });
      ++starting;
    } catch (const std::system_error&) {
      return !threads.empty();  // the threads that run will come to it
    }
    return true;
  }

  // With the lock held.
  void wakeLastAsleep() {
    Sleeper* s = sleepers.back();
    sleepers.pop_back();
    s->woken = true;
    waking = true;
    s->wake.request_stop();
  }

  // With the lock held (and held again on return): sleeps until a wake-up is handed to this thread
  // (true) or until the idle time has passed or the executor has closed (false).
  bool sleep(std::unique_lock<std::mutex>& lock) {
    const auto me = std::make_unique<Sleeper>();  // on the heap: g++ 12 warns of a stop_source on the stack
    sleepers.push_back(me.get());
    lock.unlock();
    (void)opts.clock->SleepFor(opts.idleEnd, me->wake.get_token());  // a wake-up or Close cuts it short
    lock.lock();
    if (me->woken) {
      waking = false;  // this wake-up has landed
      return true;
    }
    std::erase(sleepers, me.get());
    return false;
  }

  // With the lock held (and held again on return): true when there is work to take; false when the
  // thread is to end: the executor has closed, or the idle time has passed and the thread has left the
  // pool.
  bool awaitWork(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (closed) return false;  // Close joins this thread
      if (!queue.empty()) return true;
      if (!sleep(lock)) return !closed && stayAfterIdle(lock);
    }
  }

  // With the lock held (and held again on return), once the idle time has passed: calls onQuiet when
  // work has run since its last call, then leaves the pool; unless work waits that no other thread is
  // on its way to (true: the thread takes it).
  bool stayAfterIdle(std::unique_lock<std::mutex>& lock) {
    if (!unattended() && ranSinceQuiet > 0 && opts.onQuiet) {
      ranSinceQuiet = 0;
      lock.unlock();
      quiet();
      lock.lock();
      if (closed) return false;  // Close joins this thread
    }
    if (unattended()) return true;
    leave();
    return false;
  }

  void quiet() {
    try {
      opts.onQuiet();
    } catch (...) {
      ReportUnexpected(opts.threadName, std::current_exception());  // it changes nothing for the work
    }
  }

  // With the lock held: takes the calling thread out of the pool; it ends once it returns, holding
  // only the state.
  void leave() {
    const auto me = std::find_if(threads.begin(), threads.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (me == threads.end()) return;  // not in the pool: Close has taken it and joins it
    me->detach();
    threads.erase(me);
  }

  static void Work(const std::shared_ptr<State>& s) {
    SetThreadName(s->opts.threadName);
    std::unique_lock lock(s->mu);
    --s->starting;
    for (;;) {
      if (!s->awaitWork(lock)) return;
      std::function<void()> work = std::move(s->queue.front());
      s->queue.pop_front();
      (void)s->summon(s);  // more waiting: the next thread on its way (a failure leaves it to those that run)
      ++s->running;
      lock.unlock();
      try {
        work();
      } catch (...) {
        // A failure of one piece of work ends that work only; the thread takes the next.
        ReportUnexpected(s->opts.threadName, std::current_exception());
      }
      work = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      --s->running;
      ++s->ranSinceQuiet;
    }
  }
};

BlockingExecutor::BlockingExecutor(std::size_t maxThreads) : BlockingExecutor(maxThreads, Options{}) {}

BlockingExecutor::BlockingExecutor(std::size_t maxThreads, Options options)
    : s_(std::make_shared<State>(maxThreads, std::move(options))) {}

BlockingExecutor::~BlockingExecutor() { Close(); }

bool BlockingExecutor::Post(std::function<void()> work) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.closed) return false;
  s.queue.push_back(std::move(work));
  if (s.summon(s_)) return true;
  std::function<void()> dropped = std::move(s.queue.back());
  s.queue.pop_back();
  lock.unlock();
  return false;  // dropped is destroyed outside the lock
}

void BlockingExecutor::Close() {
  State& s = *s_;
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(s.mu);
    s.closed = true;
    dropped.swap(s.queue);
    threads.swap(s.threads);
    for (State::Sleeper* sleeper : s.sleepers) sleeper->wake.request_stop();
  }
  dropped.clear();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // Close from the executor's own work: this thread ends when that work returns
    } else {
      t.join();
    }
  }
}

std::size_t BlockingExecutor::MaxThreads() const { return s_->maxThreads; }

std::size_t BlockingExecutor::Threads() const {
  const std::lock_guard lock(s_->mu);
  return s_->threads.size();
}

std::size_t BlockingExecutor::Pending() const {
  const std::lock_guard lock(s_->mu);
  return s_->queue.size() + s_->running;
}

}  // namespace ov

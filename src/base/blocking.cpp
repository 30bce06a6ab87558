#include "base/blocking.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ov {

namespace {

// A thread that has finished its work and finds none looks out for new work this many rounds before
// it sleeps; work that comes in a steady stream is then taken by a thread that is awake already.
constexpr int kLookOutRounds = 64;

}  // namespace

// Wake-ups are handed on: at most one sleeping thread is being woken at a time, and each thread that
// takes work wakes (or starts) the next one while more work waits than threads are on their way to it.
// A burst of short work is thus taken by the few threads awake, while work that blocks still gets a
// thread of its own, up to the bound, one wake-up after the other.
struct BlockingExecutor::State {
  explicit State(std::size_t max) : maxThreads(std::max<std::size_t>(1, max)) {}

  const std::size_t maxThreads;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;                // threads asleep, waiting for work
  std::size_t starting = 0;            // threads started that have not looked at the queue yet
  std::size_t running = 0;             // work that has started and not returned
  bool waking = false;                 // a sleeping thread has been woken and is not up yet
  bool lookingOut = false;             // a thread is awake and will look at the queue again
  std::atomic<std::size_t> queued{0};  // queue.size(), for the thread that looks out without the lock
  bool closed = false;

  void countQueue() { queued.store(queue.size(), std::memory_order_release); }

  // With the lock held: wakes or starts a thread when more work waits than threads are on their way.
  // False when no thread could be started and none runs.
  bool summon(const std::shared_ptr<State>& self) {
    const std::size_t coming = starting + (waking ? 1 : 0) + (lookingOut ? 1 : 0);
    if (queue.size() <= coming) return true;
    if (idle > 0) {
      if (!waking) {
        waking = true;
        cv.notify_one();
      }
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

  // After a piece of work, with the lock held (and held again on return): true when there is work to
  // take now, having looked out for it a while unless another thread does that already.
  bool lookOut(std::unique_lock<std::mutex>& lock) {
    if (lookingOut || !queue.empty()) return !queue.empty();
    lookingOut = true;
    lock.unlock();
    for (int i = 0; i < kLookOutRounds && queued.load(std::memory_order_acquire) == 0; ++i) std::this_thread::yield();
    lock.lock();
    lookingOut = false;
    return !queue.empty();
  }

  static void Work(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    --s->starting;
    for (bool worked = false;; worked = true) {
      if (!(worked && s->lookOut(lock))) {
        ++s->idle;
        while (!s->closed && s->queue.empty()) {
          s->cv.wait(lock);
          s->waking = false;  // this wake-up has landed, whichever thread it was meant for
        }
        --s->idle;
      }
      if (s->closed) return;
      std::function<void()> work = std::move(s->queue.front());
      s->queue.pop_front();
      s->countQueue();
      (void)s->summon(s);  // more waiting: the next thread on its way (a failure leaves it to those that run)
      ++s->running;
      lock.unlock();
      try {
        work();
      } catch (...) {
        // A failure of one piece of work ends that work only; the thread takes the next.
      }
      work = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      --s->running;
    }
  }
};

BlockingExecutor::BlockingExecutor(std::size_t maxThreads) : s_(std::make_shared<State>(maxThreads)) {}

BlockingExecutor::~BlockingExecutor() { Close(); }

bool BlockingExecutor::Post(std::function<void()> work) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.closed) return false;
  s.queue.push_back(std::move(work));
  s.countQueue();
  if (s.summon(s_)) return true;
  std::function<void()> dropped = std::move(s.queue.back());
  s.queue.pop_back();
  s.countQueue();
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
    s.countQueue();
    threads.swap(s.threads);
  }
  s.cv.notify_all();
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

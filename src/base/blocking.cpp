#include "base/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ov {

struct BlockingExecutor::State {
  explicit State(std::size_t max) : maxThreads(std::max<std::size_t>(1, max)) {}

  const std::size_t maxThreads;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;     // threads waiting for work
  std::size_t running = 0;  // work that has started and not returned
  bool closed = false;

  static void Work(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      ++s->idle;
      s->cv.wait(lock, [&] { return s->closed || !s->queue.empty(); });
      --s->idle;
      if (s->closed) return;
      std::function<void()> work = std::move(s->queue.front());
      s->queue.pop_front();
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
  // Every idle thread takes one piece of work: a new thread only when the queue holds more than they.
  if (s.queue.size() > s.idle && s.threads.size() < s.maxThreads) {
    try {
      s.threads.emplace_back([state = s_] { State::Work(state); });
      return true;
    } catch (const std::system_error&) {
      if (s.threads.empty()) {
        std::function<void()> dropped = std::move(s.queue.back());
        s.queue.pop_back();
        lock.unlock();
        return false;  // dropped is destroyed outside the lock
      }
      // The threads that run will come to it.
    }
  }
  s.cv.notify_one();
  return true;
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

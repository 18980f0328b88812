#include "kernels/workers.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEXO_PAUSE() _mm_pause()
#else
#define VEXO_PAUSE() std::this_thread::yield()
#endif

namespace vexo::kernels {

namespace {

using Clock = std::chrono::steady_clock;

double since_ns(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

thread_local Lease t_lease;

// How long a helper stays awake after a call before it sleeps: a user's calls come in runs (one
// metric after another over the same columns), and waking a sleeping thread costs about as much as
// a small call. Only while calls come closer together than this: calls further apart (each one
// spending most of its time on work of its own, as text columns do) would find the helpers asleep
// anyway, and the wait would only burn processor time.
constexpr double kStayAwakeNs = 100'000;

// How long the caller waits for a helper's chunk before counting it itself: a helper that has not
// finished in this many times the caller's own time per chunk has been paused by the system.
constexpr double kGraceChunks = 2.0;
constexpr double kMinGraceNs = 2'000;

class Pool {
 public:
  static Pool& get() {
    // Never destroyed: helpers wait on it until the process ends.
    static Pool* pool = [] {
      auto* p = new Pool;
      pthread_atfork(&Pool::before_fork, &Pool::after_fork_parent, &Pool::after_fork_child);
      return p;
    }();
    return *pool;
  }

  void post(const std::shared_ptr<detail::SharedRows>& job, unsigned helpers) {
    {
      std::lock_guard lock(mutex_);
      start(helpers);
      job_ = job;
      // Whether this call came soon after the last one ended.
      calls_in_a_run_.store(since_ns(last_withdrawn_) < kStayAwakeNs, std::memory_order_relaxed);
    }
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_all();
  }

  void withdraw(const detail::SharedRows* job) {
    std::shared_ptr<detail::SharedRows> old;
    std::lock_guard lock(mutex_);
    if (job_.get() == job) old = std::move(job_);
    last_withdrawn_ = Clock::now();
    // `old` goes after the lock: dropping it may release the call's lease.
  }

  unsigned threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Starts helpers up to `wanted`; with none to be had the caller counts alone.
  void start(unsigned wanted) {
    if (threads_ >= wanted) return;
    // Helpers take no signals (they inherit the mask they are started with): a signal meant for the
    // program then reaches a thread that can act on it, such as the interpreter's main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // A new helper counts from before the post that starts it, so that it takes that call too.
    const std::uint32_t seen = posted_.load(std::memory_order_acquire);
    while (threads_ < wanted) {
      try {
        std::thread([this, seen] { loop(seen); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++threads_;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  [[noreturn]] void loop(std::uint32_t seen) {
    for (;;) {
      const Clock::time_point idle = Clock::now();
      const double stay_awake_ns = calls_in_a_run_.load(std::memory_order_relaxed) ? kStayAwakeNs : 0.0;
      while (posted_.load(std::memory_order_acquire) == seen && since_ns(idle) < stay_awake_ns) {
        for (int i = 0; i < 32; ++i) VEXO_PAUSE();
        std::this_thread::yield();
      }
      posted_.wait(seen, std::memory_order_acquire);
      seen = posted_.load(std::memory_order_acquire);
      std::shared_ptr<detail::SharedRows> job;
      {
        std::lock_guard lock(mutex_);
        job = job_;
      }
      if (job) job->help();
    }
  }

  // A forked child has none of the parent's helpers: it starts its own when it needs them.
  static void before_fork() { get().mutex_.lock(); }
  static void after_fork_parent() { get().mutex_.unlock(); }
  static void after_fork_child() {
    Pool& p = get();
    p.threads_ = 0;
    // A call of another thread of the parent may have been posted; nothing in the child counts it.
    new std::shared_ptr<detail::SharedRows>(std::move(p.job_));
    p.mutex_.unlock();
  }

  std::mutex mutex_;
  std::shared_ptr<detail::SharedRows> job_;
  std::atomic<std::uint32_t> posted_{0};
  unsigned threads_ = 0;
  Clock::time_point last_withdrawn_{};
  std::atomic<bool> calls_in_a_run_{false};
};

}  // namespace

LeaseScope::LeaseScope(Lease lease) : previous_(std::move(t_lease)) { t_lease = std::move(lease); }

LeaseScope::~LeaseScope() { t_lease = std::move(previous_); }

const Lease& LeaseScope::current() { return t_lease; }

unsigned helper_threads() { return Pool::get().threads(); }

namespace detail {

SharedRows::SharedRows(std::size_t rows, std::size_t per_chunk)
    : rows_(rows),
      per_chunk_(std::max<std::size_t>(per_chunk, 1)),
      count_((rows + per_chunk_ - 1) / per_chunk_),
      state_(new std::atomic<std::uint8_t>[count_]) {
  for (std::size_t k = 0; k < count_; ++k) state_[k].store(kFree, std::memory_order_relaxed);
}

std::size_t SharedRows::rows_of(std::size_t k) const {
  return std::min(rows_, first_row(k) + per_chunk_) - first_row(k);
}

void SharedRows::help() {
  inside_.fetch_add(1);
  if (joined_.fetch_add(1) < helpers_) {
    for (std::size_t k; (k = next_.fetch_add(1)) < count_;) {
      std::uint8_t expected = kFree;
      if (!state_[k].compare_exchange_strong(expected, kHelper)) continue;
      count_part(k, first_row(k), rows_of(k));
      expected = kHelper;
      state_[k].compare_exchange_strong(expected, kDone);  // fails when the caller took the chunk over
    }
  }
  if (inside_.fetch_sub(1) == 1) inside_.notify_all();
}

// Puts chunk k into the caller's total once the caller has no chunk left to claim.
void SharedRows::collect(std::size_t k, double grace_ns) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    std::uint8_t s = state_[k].load();
    if (s == kDone) {
      add_part(k);
      return;
    }
    if (s == kCaller) return;
    if (s == kHelper && since_ns(start) < grace_ns) {
      for (int i = 0; i < 16; ++i) VEXO_PAUSE();
      continue;
    }
    // Free, or a helper that is taking too long: count it here, and keep the helper's count only if
    // it finished first after all.
    if (state_[k].compare_exchange_strong(s, kCaller)) {
      count_own(first_row(k), rows_of(k));
      return;
    }
  }
}

void SharedRows::run(const std::shared_ptr<SharedRows>& job, unsigned helpers) {
  job->helpers_ = helpers;
  job->lease_ = LeaseScope::current();
  Pool& pool = Pool::get();
  pool.post(job, helpers);

  const Clock::time_point start = Clock::now();
  std::size_t mine = 0;
  for (std::size_t k; (k = job->next_.fetch_add(1)) < job->count_;) {
    std::uint8_t expected = kFree;
    if (!job->state_[k].compare_exchange_strong(expected, kCaller)) continue;
    job->count_own(job->first_row(k), job->rows_of(k));
    ++mine;
  }
  const double per_chunk_ns = since_ns(start) / static_cast<double>(std::max<std::size_t>(mine, 1));
  pool.withdraw(job.get());

  const double grace_ns = std::max(kMinGraceNs, kGraceChunks * per_chunk_ns);
  for (std::size_t k = 0; k < job->count_; ++k) job->collect(k, grace_ns);

  // Without a lease the buffers are the caller's only until it returns: wait for every helper.
  if (!job->lease_) {
    for (std::uint32_t n; (n = job->inside_.load()) != 0;) job->inside_.wait(n);
  }
}

}  // namespace detail

}  // namespace vexo::kernels

// The helper threads that share a counting call's chunks: every chunk in the total exactly once,
// a helper the system leaves waiting does not hold up the call, and the call's buffers stay alive
// for such a helper until it lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "kernels/workers.hpp"

using namespace vexo::kernels;
using namespace std::chrono_literals;

namespace {

// Sums the row numbers. `own_delay` slows the caller's chunks so that helpers surely join;
// `hold_first_helper` makes the first chunk a helper counts wait until `release` is set.
class RowSum final : public detail::SharedRows {
 public:
  RowSum(std::size_t rows, std::size_t per_chunk) : SharedRows(rows, per_chunk), parts_(chunks()) {}

  std::uint64_t total = 0;
  std::chrono::microseconds own_delay{0};
  bool hold_first_helper = false;
  std::atomic<bool> release{false};
  std::atomic<bool> helper_held{false};
  std::atomic<int> helper_chunks{0};

 protected:
  void count_part(std::size_t k, std::size_t first, std::size_t n) override {
    helper_chunks.fetch_add(1);
    if (hold_first_helper && !helper_held.exchange(true)) {
      while (!release.load()) std::this_thread::sleep_for(100us);
    }
    parts_[k] = sum(first, n);
  }
  void count_own(std::size_t first, std::size_t n) override {
    if (own_delay.count() > 0) std::this_thread::sleep_for(own_delay);
    total += sum(first, n);
  }
  void add_part(std::size_t k) override { total += parts_[k]; }

 private:
  static std::uint64_t sum(std::size_t first, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = first; i < first + n; ++i) s += i;
    return s;
  }
  std::vector<std::uint64_t> parts_;
};

std::uint64_t expected_sum(std::size_t rows) { return rows * (rows - 1) / 2; }

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(Workers, EveryChunkCountedOnce) {
  // Sizes that leave a short last chunk, a single chunk, more helpers than chunks.
  for (const auto& [rows, per_chunk, helpers] : std::vector<std::tuple<std::size_t, std::size_t, unsigned>>{
           {100'000, 1'000, 3}, {100'001, 1'000, 7}, {10, 10, 3}, {5, 1, 7}, {1'000'000, 4'096, 1}}) {
    for (int round = 0; round < 50; ++round) {
      auto job = std::make_shared<RowSum>(rows, per_chunk);
      detail::SharedRows::run(job, helpers);
      ASSERT_EQ(job->total, expected_sum(rows)) << rows << " rows in chunks of " << per_chunk;
    }
  }
  EXPECT_GE(helper_threads(), 1u);
}

TEST(Workers, PausedHelperDoesNotHoldUpALeasedCall) {
  auto buffers = std::make_shared<int>(7);
  std::weak_ptr<int> watch = buffers;
  auto job = std::make_shared<RowSum>(64'000, 1'000);
  job->own_delay = 500us;
  job->hold_first_helper = true;
  {
    const LeaseScope scope(std::move(buffers));
    detail::SharedRows::run(job, 3);
  }
  // The call is complete while the helper still holds its chunk, and the buffers are still held.
  ASSERT_TRUE(job->helper_held.load());
  EXPECT_EQ(job->total, expected_sum(64'000));
  EXPECT_FALSE(watch.expired());

  const std::uint64_t total = job->total;
  RowSum* raw = job.get();
  raw->release.store(true);
  job.reset();  // the helper's own reference keeps the job until it lets go
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(total, expected_sum(64'000));
}

TEST(Workers, CallWithoutLeaseWaitsForItsHelpers) {
  auto job = std::make_shared<RowSum>(64'000, 1'000);
  job->own_delay = 500us;
  job->hold_first_helper = true;
  std::atomic<bool> returned{false};
  std::thread releaser([&] {
    eventually([&] { return job->helper_held.load(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());  // the buffers are the caller's: it may not return yet
    job->release.store(true);
  });
  detail::SharedRows::run(job, 3);
  returned.store(true);
  releaser.join();
  EXPECT_TRUE(job->helper_held.load());
  EXPECT_EQ(job->total, expected_sum(64'000));
}

TEST(Workers, HelpersShareTheChunks) {
  // Slow chunks: the helpers wake long before the caller could count them all alone.
  auto job = std::make_shared<RowSum>(40'000, 1'000);
  job->own_delay = 1ms;
  detail::SharedRows::run(job, 3);
  EXPECT_EQ(job->total, expected_sum(40'000));
  EXPECT_GT(job->helper_chunks.load(), 0);
}

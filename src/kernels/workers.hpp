// A few long-lived helper threads that share the rows of a counting call with the calling thread.
//
// A call cuts its rows into chunks that the caller and the helpers claim one at a time, so a helper
// the system is slow to wake or leaves waiting holds up nothing it has not started. When the caller
// runs out of chunks and a helper is still on one for clearly longer than a chunk takes, the caller
// counts that chunk itself (counting only reads, so counting a chunk twice is harmless) and takes
// its own result. Such a helper may then go on reading the call's buffers after the call has
// returned: a call that may return before its helpers let go holds a `Lease` on them (see
// LeaseScope); a call without one waits until every helper has let go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexo::kernels {

// Whatever keeps the buffers of a call alive: released by the last thread that lets go of the call.
using Lease = std::shared_ptr<const void>;

// Counting calls made on this thread while the scope lasts may return before their helpers let go:
// the helpers hold `lease` until they do.
class LeaseScope {
 public:
  explicit LeaseScope(Lease lease);
  ~LeaseScope();
  LeaseScope(const LeaseScope&) = delete;
  LeaseScope& operator=(const LeaseScope&) = delete;

  static const Lease& current();

 private:
  Lease previous_;
};

namespace detail {

// The chunks of one call: rows [0, rows) in chunks of `per_chunk` rows (the last may be shorter).
// Each chunk is counted exactly once into the total, by the caller or by a helper.
class SharedRows {
 public:
  SharedRows(std::size_t rows, std::size_t per_chunk);
  virtual ~SharedRows() = default;
  SharedRows(const SharedRows&) = delete;
  SharedRows& operator=(const SharedRows&) = delete;

  std::size_t chunks() const { return count_; }

  // The calling thread's side: offers the chunks to up to `helpers` helper threads, counts chunks
  // itself, and returns once every chunk is in the total (see the file comment for a late helper).
  static void run(const std::shared_ptr<SharedRows>& job, unsigned helpers);

  // A helper's side: claims and counts chunks until none is left.
  void help();

 protected:
  // Counts rows [first, first + n) into the helpers' slot for chunk k.
  virtual void count_part(std::size_t k, std::size_t first, std::size_t n) = 0;
  // Counts rows [first, first + n) into the caller's total.
  virtual void count_own(std::size_t first, std::size_t n) = 0;
  // Adds the helpers' slot for chunk k to the caller's total.
  virtual void add_part(std::size_t k) = 0;

 private:
  enum State : std::uint8_t { kFree, kHelper, kDone, kCaller };

  std::size_t first_row(std::size_t k) const { return k * per_chunk_; }
  std::size_t rows_of(std::size_t k) const;
  void collect(std::size_t k, double grace_ns);

  std::size_t rows_, per_chunk_, count_;
  unsigned helpers_ = 0;
  Lease lease_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  std::atomic<std::size_t> next_{0};
  std::atomic<unsigned> joined_{0};
  std::atomic<std::uint32_t> inside_{0};
};

}  // namespace detail

// Helper threads started so far (for tests).
unsigned helper_threads();

}  // namespace vexo::kernels

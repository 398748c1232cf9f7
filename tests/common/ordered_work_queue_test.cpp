#include "common/ordered_work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::OrderedWorkQueue;
using Helps = common::CallerHelps;

struct Shape {
  unsigned workers;
  std::size_t bound;
  Helps helps;
};

std::string describe(const Shape& shape) {
  return std::to_string(shape.workers) + " workers, bound " + std::to_string(shape.bound) +
         (shape.helps == Helps::kYes ? ", caller helps" : "");
}

const Shape kShapes[] = {
    {0, 1, Helps::kNo}, {0, 3, Helps::kYes}, {1, 1, Helps::kNo},  {1, 4, Helps::kNo},
    {1, 4, Helps::kYes}, {3, 2, Helps::kYes}, {3, 7, Helps::kNo}, {4, 8, Helps::kYes},
};

// A gate the test opens when it chooses; jobs wait at it.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Each job reads the buffer the caller filled for it, slot `n % bound`, and
// sleeps an uneven time: results must come back in order and each must see
// its own input, which it cannot if a slot were refilled while in use.
TEST(OrderedWorkQueue, KeepsOrderAndBoundUnderUnevenJobs) {
  constexpr int kJobs = 200;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(describe(shape));
    std::vector<int> buffers(shape.bound, -1);
    std::atomic<std::size_t> highest_thread{0};
    std::vector<int> taken;
    {
      OrderedWorkQueue<int> queue(shape.workers, shape.bound, shape.helps);
      EXPECT_EQ(queue.workers(), shape.workers);
      const auto take = [&] { taken.push_back(queue.take()); };
      for (int n = 0; n < kJobs; ++n) {
        while (queue.full()) {
          take();
        }
        ASSERT_LT(queue.queued(), shape.bound);
        int& buffer = buffers[static_cast<std::size_t>(n) % shape.bound];
        buffer = n;
        queue.submit([&buffer, &highest_thread, shape, n](std::size_t thread) {
          if (thread == 0 && shape.workers > 0) {
            EXPECT_EQ(shape.helps, Helps::kYes);
          }
          std::size_t seen = highest_thread.load();
          while (thread > seen && !highest_thread.compare_exchange_weak(seen, thread)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds((n * 7919) % 13 * 40));
          const int read = buffer;
          return read == n ? n : -1 - n;
        });
      }
      while (!queue.empty()) {
        take();
      }
    }
    ASSERT_EQ(taken.size(), std::size_t{kJobs});
    for (int n = 0; n < kJobs; ++n) {
      EXPECT_EQ(taken[static_cast<std::size_t>(n)], n);
    }
    EXPECT_LE(highest_thread.load(), shape.workers);
  }
}

// No more than `bound` jobs are started before the caller takes one.
TEST(OrderedWorkQueue, StartsNoMoreThanTheBoundAhead) {
  Gate gate;
  std::atomic<int> started{0};
  OrderedWorkQueue<int> queue(4, 2, Helps::kNo);
  for (int n = 0; n < 2; ++n) {
    queue.submit([&, n](std::size_t) {
      ++started;
      gate.pass();
      return n;
    });
  }
  EXPECT_TRUE(queue.full());
  EXPECT_FALSE(queue.ready());
  gate.open();
  EXPECT_EQ(queue.take(), 0);
  EXPECT_FALSE(queue.full());
  EXPECT_EQ(queue.take(), 1);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(started.load(), 2);
}

// The first exception comes out of take() at the job that threw; results
// before it come out first, and nothing after it runs.
TEST(OrderedWorkQueue, ThrowsTheFirstFailureAndRunsNothingAfterIt) {
  const Shape shapes[] = {{0, 4, Helps::kNo}, {1, 4, Helps::kNo}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(describe(shape));
    std::vector<int> ran;
    OrderedWorkQueue<int> queue(shape.workers, shape.bound, shape.helps);
    for (int n = 0; n < 4; ++n) {
      queue.submit([&ran, n](std::size_t) -> int {
        ran.push_back(n);
        if (n >= 1) {
          throw std::runtime_error("job " + std::to_string(n));
        }
        return n;
      });
    }
    EXPECT_EQ(queue.take(), 0);
    for (int n = 1; n < 4; ++n) {
      try {
        queue.take();
        ADD_FAILURE() << "job " << n << " gave a result";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 1");
      }
    }
    EXPECT_TRUE(queue.empty());
    // Jobs run one at a time in order with one worker (or none).
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  }
}

// Without workers every job runs on the calling thread as it is submitted,
// the process-limit fallback.
TEST(OrderedWorkQueue, WithoutWorkersRunsEachJobOnSubmission) {
  const std::thread::id caller = std::this_thread::get_id();
  OrderedWorkQueue<std::thread::id> queue(0, 3, Helps::kNo);
  EXPECT_EQ(queue.workers(), 0U);
  int ran = 0;
  for (int n = 1; n <= 3; ++n) {
    queue.submit([&ran](std::size_t thread) {
      EXPECT_EQ(thread, 0U);
      ++ran;
      return std::this_thread::get_id();
    });
    EXPECT_EQ(ran, n);
    EXPECT_TRUE(queue.ready());
  }
  while (!queue.empty()) {
    EXPECT_EQ(queue.take(), caller);
  }
}

// A caller that leaves by an exception with jobs running and queued: the
// running ones end before the queue is gone and the queued ones never start.
TEST(OrderedWorkQueue, DestructionMidStreamWaitsForRunningJobsAndDropsTheRest) {
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::thread opener;
  try {
    OrderedWorkQueue<int> queue(2, 6, Helps::kNo);
    for (int n = 0; n < 6; ++n) {
      queue.submit([&](std::size_t) {
        ++started;
        gate.pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
        return 0;
      });
    }
    while (started.load() < 2) {
      std::this_thread::yield();
    }
    // Long enough for the caller to be in the queue's destructor, where no
    // job may start any more.
    opener = std::thread([&gate] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      gate.open();
    });
    throw std::runtime_error("caller gives up");
  } catch (const std::runtime_error&) {
    EXPECT_EQ(finished.load(), 2);
  }
  opener.join();
  EXPECT_EQ(started.load(), 2);
}

// Each worker sets up its own state as it starts; its jobs find it there.
TEST(OrderedWorkQueue, SetsUpEachWorkerBeforeItsJobs) {
  constexpr unsigned kWorkers = 3;
  std::vector<int> set_up(kWorkers + 1, 0);
  OrderedWorkQueue<int> queue(kWorkers, 6, Helps::kNo,
                              [&set_up](std::size_t thread) { ++set_up[thread]; });
  for (int n = 0; n < 30; ++n) {
    if (queue.full()) {
      EXPECT_EQ(queue.take(), 1);
    }
    queue.submit([&set_up](std::size_t thread) { return set_up[thread]; });
  }
  while (!queue.empty()) {
    EXPECT_EQ(queue.take(), 1);
  }
  EXPECT_EQ(set_up[0], 0);
}

// Results that can only be moved, and jobs holding what they work on.
TEST(OrderedWorkQueue, MovesResultsOut) {
  OrderedWorkQueue<std::unique_ptr<std::string>> queue(2, 2, Helps::kYes);
  std::vector<std::string> out;
  for (int n = 0; n < 10; ++n) {
    if (queue.full()) {
      out.push_back(*queue.take());
    }
    auto input = std::make_shared<std::string>(std::to_string(n));
    queue.submit([input](std::size_t) { return std::make_unique<std::string>(*input + "!"); });
  }
  while (!queue.empty()) {
    out.push_back(*queue.take());
  }
  ASSERT_EQ(out.size(), 10U);
  EXPECT_EQ(out.front(), "0!");
  EXPECT_EQ(out.back(), "9!");
}

}  // namespace

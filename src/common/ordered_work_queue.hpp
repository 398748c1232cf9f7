#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace common {

// Whether the calling thread runs queued jobs while it waits for a result.
enum class CallerHelps { kNo, kYes };

// Jobs handed over in order by one calling thread, run on worker threads,
// their results taken back by that thread in the order the jobs came.
//
// At most `bound` jobs are in the queue at once (submitted and not yet
// taken), so whatever a job's input or result holds stays bounded; a caller
// that keeps `bound` buffers may fill buffer `n % bound` for job `n`, since
// job `n - bound` has been taken by then.
//
// A job is told which thread runs it: 0 is the calling thread, 1 to
// `workers()` the workers, so that each may keep state of its own. Workers
// take jobs in submission order; with one worker and a caller that does not
// help, jobs run one at a time in that order.
//
// Threads that cannot be had (a process limit) are done without: with none
// at all, each job runs on the calling thread as it is submitted.
//
// The first exception a job throws stops the queue: jobs not yet started
// are dropped, and take() throws that exception when it reaches the job that
// threw or any dropped one (results before it are taken as usual).
//
// Every member is for the calling thread alone. The destructor drops the
// jobs not yet started, waits for the running ones and joins the workers;
// whatever the jobs use must outlive the queue.
template <typename Result>
class OrderedWorkQueue {
 public:
  using Job = std::function<Result(std::size_t thread)>;
  // Run by each worker as it starts, before any job: for state a thread
  // sets up once while the calling thread goes on. It must not throw.
  using Start = std::function<void(std::size_t thread)>;

  // Starts up to `workers` threads; `bound` is at least 1.
  OrderedWorkQueue(unsigned workers, std::size_t bound, CallerHelps helps,
                   Start on_start = nullptr)
      : helps_(helps == CallerHelps::kYes), slots_(bound < 1 ? 1 : bound) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([this, i, on_start] {
          if (on_start) {
            on_start(i + 1);
          }
          serve(i + 1);
        });
      } catch (const std::system_error&) {
        // Fewer threads only make the run slower.
        break;
      }
    }
  }

  OrderedWorkQueue(const OrderedWorkQueue&) = delete;
  OrderedWorkQueue& operator=(const OrderedWorkQueue&) = delete;

  ~OrderedWorkQueue() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }

  // The worker threads started (0: every job runs on the calling thread).
  std::size_t workers() const { return workers_.size(); }

  std::size_t bound() const { return slots_.size(); }

  // Jobs submitted and not yet taken.
  std::size_t queued() const { return static_cast<std::size_t>(submitted_ - taken_); }
  bool full() const { return queued() == slots_.size(); }
  bool empty() const { return submitted_ == taken_; }

  // Queues `job`; the queue must not be full. Without workers the job runs
  // here and now (its exception, if any, comes out of take()).
  void submit(Job job) {
    Slot& slot = slots_[submitted_ % slots_.size()];
    if (workers_.empty()) {
      ++submitted_;
      ++started_;
      if (failure_) {
        slot.state = State::kDropped;
        return;
      }
      run(slot, job, 0);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      slot.job = std::move(job);
      slot.state = State::kQueued;
      ++submitted_;
    }
    work_.notify_one();
  }

  // Whether the oldest job's result can be taken without waiting.
  bool ready() {
    if (empty()) {
      return false;
    }
    const std::lock_guard lock(mutex_);
    return slots_[taken_ % slots_.size()].state >= State::kDone;
  }

  // The oldest job's result, once it is done; the queue must not be empty.
  // Throws the first exception a job threw when the oldest job threw it or
  // was dropped because of it.
  Result take() {
    Slot& slot = slots_[taken_ % slots_.size()];
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!workers_.empty()) {
      lock.lock();
      while (slot.state < State::kDone) {
        if (helps_ && started_ < submitted_) {
          run_next(lock, 0);
        } else {
          done_.wait(lock);
        }
      }
    }
    ++taken_;
    const State state = std::exchange(slot.state, State::kFree);
    if (state != State::kDone) {
      std::rethrow_exception(failure_);
    }
    Result result = std::move(*slot.result);
    slot.result.reset();
    return result;
  }

 private:
  // In the order a job goes through them.
  enum class State { kFree, kQueued, kRunning, kDone, kFailed, kDropped };

  struct Slot {
    Job job;
    std::optional<Result> result;
    State state = State::kFree;
  };

  // Runs `slot`'s job on `thread`, the mutex (when there are workers) not
  // held.
  void run(Slot& slot, Job& job, std::size_t thread) {
    try {
      slot.result.emplace(job(thread));
      slot.state = State::kDone;
    } catch (...) {
      slot.state = State::kFailed;
      if (!failure_) {
        failure_ = std::current_exception();
      }
    }
  }

  // Starts the oldest job not yet started, with `lock` released while it
  // runs; once a job has failed it is dropped instead.
  void run_next(std::unique_lock<std::mutex>& lock, std::size_t thread) {
    Slot& slot = slots_[started_++ % slots_.size()];
    if (failure_) {
      slot.job = nullptr;
      slot.state = State::kDropped;
      done_.notify_all();
      return;
    }
    slot.state = State::kRunning;
    Job job = std::move(slot.job);
    slot.job = nullptr;
    lock.unlock();
    std::optional<Result> result;
    std::exception_ptr thrown;
    try {
      result.emplace(job(thread));
    } catch (...) {
      thrown = std::current_exception();
    }
    job = nullptr;  // what it holds goes on this thread, unlocked
    lock.lock();
    if (thrown) {
      slot.state = State::kFailed;
      if (!failure_) {
        failure_ = thrown;
      }
    } else {
      slot.result = std::move(result);
      slot.state = State::kDone;
    }
    done_.notify_all();
  }

  void serve(std::size_t thread) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || started_ < submitted_; });
      if (stopping_) {
        return;
      }
      run_next(lock, thread);
    }
  }

  const bool helps_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or stop
  std::condition_variable done_;  // a job was done (or dropped)
  // Jobs are numbered in submission order; slot `n % bound` holds job n.
  std::uint64_t submitted_ = 0;  // changed under mutex_ when there are workers
  std::uint64_t started_ = 0;
  std::uint64_t taken_ = 0;  // the calling thread's alone
  std::exception_ptr failure_;
  bool stopping_ = false;
};

}  // namespace common

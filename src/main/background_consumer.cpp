#include "main/background_consumer.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "common/ordered_work_queue.hpp"
#include "main/piece_buffers.hpp"
#include "platform/platform.hpp"

namespace cli {
namespace {

// Buffers between the reading thread and a background consumer: enough for
// either side to run on while the other is held up for a piece or two.
constexpr std::size_t kBackgroundBuffers = 4;

}  // namespace

// The reading thread fills buffer `handed % buffers` while the helper
// consumes the pieces in order, one at a time; a buffer is filled again only
// once the queue has given back the piece consumed from it.
struct BackgroundConsumer::State final : PieceBuffers {
  using Queue = common::OrderedWorkQueue<base::Result<void>>;

  State(common::PieceConsumer c, Helper h) : consume(std::move(c)), helper_wanted(h) {}

  char* next() override;
  base::Result<void> hand_over(std::string_view piece) override;
  // Takes the oldest piece's outcome back from the queue.
  void take();
  bool failed() const { return failure.has_value() || thrown != nullptr; }

  common::PieceConsumer consume;
  Helper helper_wanted;
  // Decided at the first buffer asked for: a literal text never needs one.
  bool started = false;
  bool threaded = false;
  std::size_t buffers = 1;
  std::unique_ptr<char[]> memory;
  std::uint64_t handed = 0;
  // Set by the helper at the consumer's first failure: nothing more is
  // consumed after it.
  std::atomic<bool> stopped{false};
  std::optional<base::Error> failure;
  std::exception_ptr thrown;
  // Last, so that it is gone (its thread joined) before what it uses.
  std::optional<Queue> queue;
};

char* BackgroundConsumer::State::next() {
  if (!started) {
    started = true;
    threaded = helper_wanted == Helper::kAlways ||
               (helper_wanted == Helper::kIfTwoCores && platform::usable_cores() > 1);
    if (threaded) {
      // Short of memory or of threads (process limits), this thread reads
      // and consumes in turn, as with one core.
      memory.reset(new (std::nothrow) char[kBackgroundBuffers * kBufferSize]);
      buffers = kBackgroundBuffers;
      if (memory) {
        queue.emplace(1, kBackgroundBuffers, common::CallerHelps::kNo);
        if (queue->workers() == 0) {
          queue.reset();
        }
      }
      threaded = queue.has_value();
    }
    if (!threaded) {
      buffers = 1;
      memory.reset(new char[kBufferSize]);
    }
  }
  if (!threaded) {
    return memory.get();
  }
  while (queue->full() && !failed()) {
    take();
  }
  return memory.get() + (handed % buffers) * kBufferSize;
}

base::Result<void> BackgroundConsumer::State::hand_over(std::string_view piece) {
  if (!threaded) {
    return consume(piece);
  }
  while (queue->ready() && !failed()) {
    take();
  }
  if (failed() || stopped.load(std::memory_order_relaxed)) {
    // The caller asks finish() for the failure itself.
    return base::Error("the consumer of the text failed");
  }
  queue->submit([this, piece](std::size_t) -> base::Result<void> {
    if (stopped.load(std::memory_order_relaxed)) {
      return {};
    }
    base::Result<void> result = consume(piece);
    if (!result) {
      stopped.store(true, std::memory_order_relaxed);
    }
    return result;
  });
  ++handed;
  return {};
}

void BackgroundConsumer::State::take() {
  try {
    base::Result<void> result = queue->take();
    if (!result && !failure) {
      failure = std::move(result).error();
    }
  } catch (...) {
    thrown = std::current_exception();
  }
}

BackgroundConsumer::BackgroundConsumer(common::PieceConsumer consume, Helper helper)
    : state_(std::make_unique<State>(std::move(consume), helper)) {}

BackgroundConsumer::~BackgroundConsumer() = default;

base::Result<void> BackgroundConsumer::finish() {
  State& state = *state_;
  if (state.queue) {
    while (!state.queue->empty() && !state.failed()) {
      state.take();
    }
    state.queue.reset();
  }
  state.threaded = false;
  if (state.thrown) {
    std::rethrow_exception(std::exchange(state.thrown, nullptr));
  }
  if (state.failure) {
    base::Error failure = std::move(*state.failure);
    state.failure.reset();
    return failure;
  }
  return {};
}

PieceBuffers& BackgroundConsumer::buffers() { return *state_; }

common::PieceConsumer& BackgroundConsumer::consumer() { return state_->consume; }

}  // namespace cli

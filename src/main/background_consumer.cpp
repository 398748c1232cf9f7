#include "main/background_consumer.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/platform.hpp"
#include "main/piece_buffers.hpp"

namespace cli {
namespace {

// Buffers between the reading thread and a background consumer: enough for
// either side to run on while the other is held up for a piece or two.
constexpr std::size_t kBackgroundBuffers = 4;

}  // namespace

// The reading thread fills buffer `handed % buffers` while the helper
// consumes buffer `consumed % buffers`; a buffer is filled again only once
// the helper is done with it.
struct BackgroundConsumer::State final : PieceBuffers {
  State(common::PieceConsumer c, Helper h) : consume(std::move(c)), helper_wanted(h) {}

  char* next() override;
  common::Result<void> hand_over(std::string_view piece) override;
  void work();
  bool failed() const { return failure.has_value() || thrown != nullptr; }

  common::PieceConsumer consume;
  Helper helper_wanted;
  // Decided at the first buffer asked for: a literal text never needs one.
  bool started = false;
  bool threaded = false;
  std::size_t buffers = 1;
  std::unique_ptr<char[]> memory;
  std::thread helper;

  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::string_view, kBackgroundBuffers> pieces;
  std::uint64_t handed = 0;
  std::uint64_t consumed = 0;
  bool closing = false;   // nothing more comes: the helper ends once it has caught up
  bool dropping = false;  // the helper ends now
  std::optional<common::Error> failure;
  std::exception_ptr thrown;
};

char* BackgroundConsumer::State::next() {
  if (!started) {
    started = true;
    threaded = helper_wanted == Helper::kAlways ||
               (helper_wanted == Helper::kIfTwoCores && common::usable_cores() > 1);
    if (threaded) {
      // Short of memory or of threads (process limits), this thread reads
      // and consumes in turn, as with one core.
      memory.reset(new (std::nothrow) char[kBackgroundBuffers * kBufferSize]);
      buffers = kBackgroundBuffers;
      try {
        if (memory) {
          helper = std::thread([this] { work(); });
        }
      } catch (const std::system_error&) {
      }
      threaded = helper.joinable();
    }
    if (!threaded) {
      buffers = 1;
      memory.reset(new char[kBufferSize]);
    }
  }
  if (!threaded) {
    return memory.get();
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return handed - consumed < buffers || failed(); });
  return memory.get() + (handed % buffers) * kBufferSize;
}

common::Result<void> BackgroundConsumer::State::hand_over(std::string_view piece) {
  if (!threaded) {
    return consume(piece);
  }
  {
    std::lock_guard lock(mutex);
    if (failed()) {
      // The caller asks finish() for the failure itself.
      return common::Error("the consumer of the text failed");
    }
    pieces[handed % buffers] = piece;
    ++handed;
  }
  changed.notify_all();
  return {};
}

void BackgroundConsumer::State::work() {
  for (;;) {
    std::string_view piece;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return dropping || closing || consumed < handed; });
      if (dropping || consumed == handed) {
        return;
      }
      piece = pieces[consumed % buffers];
    }
    common::Result<void> result;
    std::exception_ptr error;
    try {
      result = consume(piece);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      if (error) {
        thrown = error;
      } else if (!result) {
        failure = std::move(result).error();
      } else {
        ++consumed;
      }
    }
    changed.notify_all();
    if (error || !result) {
      return;
    }
  }
}

BackgroundConsumer::BackgroundConsumer(common::PieceConsumer consume, Helper helper)
    : state_(std::make_unique<State>(std::move(consume), helper)) {}

BackgroundConsumer::~BackgroundConsumer() {
  if (state_->helper.joinable()) {
    {
      std::lock_guard lock(state_->mutex);
      state_->dropping = true;
    }
    state_->changed.notify_all();
    state_->helper.join();
  }
}

common::Result<void> BackgroundConsumer::finish() {
  State& state = *state_;
  if (state.helper.joinable()) {
    {
      std::lock_guard lock(state.mutex);
      state.closing = true;
    }
    state.changed.notify_all();
    state.helper.join();
  }
  state.threaded = false;
  if (state.thrown) {
    std::rethrow_exception(std::exchange(state.thrown, nullptr));
  }
  if (state.failure) {
    common::Error failure = std::move(*state.failure);
    state.failure.reset();
    return failure;
  }
  return {};
}

PieceBuffers& BackgroundConsumer::buffers() { return *state_; }

common::PieceConsumer& BackgroundConsumer::consumer() { return state_->consume; }

}  // namespace cli

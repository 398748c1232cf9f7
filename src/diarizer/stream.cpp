// Clustering a WAV input as it is read: the data chunk arrives in units of
// whole windows, which worker threads measure while the calling thread reads
// the next ones and feeds the measured windows, in order, to the change test.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform.hpp"
#include "diarizer/diarizer.hpp"
#include "diarizer/turns.hpp"
#include "diarizer/wav_reader.hpp"

namespace diarizer {
namespace {

// Units of work in flight never hold more packed samples than this together.
constexpr std::size_t kUnitsBudget = std::size_t{32} << 20;

// Closes the window at `start` where the stored samples end inside it: it is
// made up with zeros as far as the declared `sample_count`.
void close_partial_window(TurnTracker& tracker, std::uint64_t start,
                          std::uint64_t stored, std::uint64_t sample_count,
                          WindowMeter meter) {
  const std::uint64_t end =
      std::min(sample_count, start + tracker.window_length());
  if (end > stored) {
    meter.add_zeros();
  }
  tracker.add_window(start, end - start, meter.levels());
}

// Windows too large for a unit of work: each is measured piece by piece as
// the data arrives. Returns the window boundary after the stored samples.
std::uint64_t measure_in_pieces(WavReader& reader, TurnTracker& tracker,
                                std::size_t piece_bytes) {
  const Conversion conversion = reader.conversion();
  const std::size_t size = reader.format().bytes_per_sample;
  const std::uint64_t window = tracker.window_length();
  const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes / size);
  std::vector<unsigned char> raw(per_piece * size);

  std::uint64_t start = 0;     // the current window's first sample
  std::uint64_t in_window = 0;  // its samples measured so far
  WindowMeter meter;
  for (;;) {
    const std::size_t got = reader.read_data(raw.data(), per_piece);
    std::size_t used = 0;
    while (used < got) {
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(got - used, window - in_window));
      add_packed(conversion, raw.data() + used * size, take, meter);
      used += take;
      in_window += take;
      if (in_window == window) {
        tracker.add_window(start, window, meter.levels());
        start += window;
        in_window = 0;
        meter = WindowMeter();
      }
    }
    if (got < per_piece) {
      break;
    }
  }
  if (in_window == 0) {
    return start;
  }
  close_partial_window(tracker, start, start + in_window, reader.sample_count(),
                       meter);
  return start + window;
}

// A unit of work: the packed samples of consecutive whole windows, the last
// unit possibly ending inside a window.
struct Unit {
  std::unique_ptr<unsigned char[]> raw;
  std::unique_ptr<WindowLevels[]> levels;
  std::uint64_t first_sample = 0;
  std::size_t samples = 0;
  std::size_t whole_windows = 0;
  WindowMeter partial;  // the samples after the whole windows
  enum class State { kFree, kFilled, kMeasuring, kMeasured } state =
      State::kFree;
};

// Reads units on the calling thread, measures them there and on helper
// threads, and feeds them to the tracker in order. With one thread it reads,
// measures and feeds each unit in turn, as a plain loop would.
class UnitPipeline {
 public:
  UnitPipeline(WavReader& reader, TurnTracker& tracker,
               std::size_t windows_per_unit, unsigned threads)
      : reader_(reader),
        tracker_(tracker),
        conversion_(reader.conversion()),
        window_(static_cast<std::size_t>(tracker.window_length())),
        unit_samples_(windows_per_unit * window_) {
    const std::size_t unit_bytes =
        unit_samples_ * reader.format().bytes_per_sample;
    std::size_t count = 1;
    if (threads > 1) {
      // Two units per thread keep every thread busy while the calling one
      // reads; the budget caps them on machines with many cores.
      count = std::clamp<std::size_t>(kUnitsBudget / unit_bytes, 2,
                                      std::size_t{2} * threads);
    }
    units_.resize(count);
    for (Unit& unit : units_) {
      unit.raw = std::make_unique_for_overwrite<unsigned char[]>(unit_bytes);
      unit.levels = std::make_unique<WindowLevels[]>(windows_per_unit);
    }
    start_helpers(std::min<std::size_t>(threads, count) - 1);
  }

  UnitPipeline(const UnitPipeline&) = delete;
  UnitPipeline& operator=(const UnitPipeline&) = delete;

  ~UnitPipeline() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& helper : helpers_) {
      helper.join();
    }
  }

  // Returns the window boundary after the stored samples.
  std::uint64_t run() {
    bool ended = false;
    std::uint64_t boundary = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      Unit& oldest = unit(next_feed_);
      if (next_feed_ < next_read_ && oldest.state == Unit::State::kMeasured) {
        lock.unlock();
        boundary = feed(oldest);
        lock.lock();
        oldest.state = Unit::State::kFree;
        ++next_feed_;
        continue;
      }
      if (ended && next_feed_ == next_read_) {
        return boundary;
      }
      // Reading comes before measuring, so that the helpers find work.
      if (!ended && next_read_ - next_feed_ < units_.size()) {
        Unit& next = unit(next_read_);
        const std::uint64_t index = next_read_;
        lock.unlock();
        ended = !fill(next, index);
        lock.lock();
        next.state = Unit::State::kFilled;
        ++next_read_;
        work_ready_.notify_one();
        continue;
      }
      if (next_measure_ < next_read_) {
        measure_next(lock);
        continue;
      }
      progress_.wait(lock);
    }
  }

 private:
  Unit& unit(std::uint64_t index) { return units_[index % units_.size()]; }

  void start_helpers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        // Fewer threads only make the run slower.
        break;
      }
    }
  }

  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock,
                       [this] { return stop_ || next_measure_ < next_read_; });
      if (stop_) {
        return;
      }
      measure_next(lock);
    }
  }

  // Takes the next filled unit and measures it with `lock` released.
  void measure_next(std::unique_lock<std::mutex>& lock) {
    Unit& taken = unit(next_measure_++);
    taken.state = Unit::State::kMeasuring;
    lock.unlock();
    measure(taken);
    lock.lock();
    taken.state = Unit::State::kMeasured;
    progress_.notify_one();
  }

  // Returns false once the stored samples have ended.
  bool fill(Unit& target, std::uint64_t index) {
    target.first_sample = index * unit_samples_;
    target.samples = reader_.read_data(target.raw.get(), unit_samples_);
    return target.samples == unit_samples_;
  }

  // Touches nothing but `target`: runs on any thread.
  void measure(Unit& target) const {
    target.whole_windows = target.samples / window_;
    measure_windows(conversion_, target.raw.get(), window_,
                    target.whole_windows, target.levels.get());
    target.partial = WindowMeter();
    const std::size_t measured = target.whole_windows * window_;
    add_packed(conversion_,
               target.raw.get() + measured * reader_.format().bytes_per_sample,
               target.samples - measured, target.partial);
  }

  std::uint64_t feed(const Unit& source) {
    std::uint64_t start = source.first_sample;
    for (std::size_t k = 0; k < source.whole_windows; ++k) {
      tracker_.add_window(start, window_, source.levels[k]);
      start += window_;
    }
    const std::uint64_t stored = source.first_sample + source.samples;
    if (stored == start) {
      return start;
    }
    close_partial_window(tracker_, start, stored, reader_.sample_count(),
                         source.partial);
    return start + window_;
  }

  WavReader& reader_;
  TurnTracker& tracker_;
  const Conversion conversion_;
  const std::size_t window_;
  const std::size_t unit_samples_;
  std::vector<Unit> units_;
  std::vector<std::thread> helpers_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a unit was filled, or stop
  std::condition_variable progress_;    // a unit was measured
  // Units are numbered in file order; each passes read -> measure -> feed.
  std::uint64_t next_read_ = 0;
  std::uint64_t next_measure_ = 0;
  std::uint64_t next_feed_ = 0;
  bool stop_ = false;
};

// Windows per unit of work: `batch_bytes` worth, a multiple of the windows
// measured side by side when that many fit; 0 when one window is larger than
// `max_batch_bytes`.
std::size_t windows_per_unit(std::uint64_t window_bytes,
                             const StreamOptions& options) {
  if (window_bytes > options.max_batch_bytes) {
    return 0;
  }
  const std::uint64_t aimed = options.batch_bytes / window_bytes;
  if (aimed >= kLanes) {
    return static_cast<std::size_t>(aimed - aimed % kLanes);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      kLanes, options.max_batch_bytes / window_bytes));
}

std::uint64_t cluster_data(WavReader& reader, const StreamOptions& options,
                           const TurnObserver& on_turn) {
  const std::uint64_t n = reader.sample_count();
  if (n == 0) {
    return 0;
  }
  TurnTracker tracker(reader.format().sample_rate, on_turn);
  std::uint64_t boundary = 0;
  if (reader.conversion() != Conversion::kNone) {
    const std::size_t per_unit = windows_per_unit(
        tracker.window_length() * reader.format().bytes_per_sample, options);
    if (per_unit == 0) {
      boundary = measure_in_pieces(reader, tracker, options.batch_bytes);
    } else {
      const unsigned threads =
          options.threads != 0 ? options.threads : common::usable_cores();
      UnitPipeline pipeline(reader, tracker, per_unit, threads);
      boundary = pipeline.run();
    }
  }
  tracker.add_silence(boundary, n);
  return tracker.finish(n);
}

// Passes reads through, telling the caller how far the file has been read.
class ReportingSource final : public ByteSource {
 public:
  ReportingSource(ByteSource& source, const ReadObserver& on_read,
                  std::uint64_t total)
      : source_(source), on_read_(on_read), total_(total) {}

  common::Result<std::size_t> read(unsigned char* buffer,
                                   std::size_t size) override {
    QM_TRY_ASSIGN(const std::size_t got, source_.read(buffer, size));
    done_ += got;
    on_read_(done_, total_);
    return got;
  }
  std::optional<std::uint64_t> remaining() const override {
    return source_.remaining();
  }

 private:
  ByteSource& source_;
  const ReadObserver& on_read_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

common::Result<std::uint64_t> diarize_source(ByteSource& source,
                                             const StreamOptions& options,
                                             const TurnObserver& on_turn) {
  WavReader reader(source);
  QM_TRY(reader.read_header());
  try {
    return cluster_data(reader, options, on_turn);
  } catch (const std::bad_alloc&) {
    return common::Error("Out of memory while diarizing the recording");
  }
}

common::Result<std::vector<SpeakerTurn>> collected(
    const std::function<common::Result<std::uint64_t>(const TurnObserver&)>&
        run) {
  std::vector<SpeakerTurn> turns;
  QM_TRY(run([&turns](SpeakerTurn turn) { turns.push_back(std::move(turn)); }));
  return turns;
}

}  // namespace

common::Result<std::uint64_t> stream_turns(common::InputFile& input,
                                           const TurnObserver& on_turn,
                                           const StreamOptions& options,
                                           const ReadObserver& on_read) {
  FileSource source(input);
  if (on_read) {
    ReportingSource reporting(source, on_read,
                              input.regular_file_size().value_or(0));
    return diarize_source(reporting, options, on_turn);
  }
  return diarize_source(source, options, on_turn);
}

common::Result<std::uint64_t> stream_turns_from_memory(
    std::string_view bytes, const TurnObserver& on_turn,
    const StreamOptions& options) {
  MemorySource source(bytes);
  return diarize_source(source, options, on_turn);
}

common::Result<std::vector<SpeakerTurn>> diarize_wav(
    common::InputFile& input, const StreamOptions& options,
    const ReadObserver& on_read) {
  return collected([&](const TurnObserver& on_turn) {
    return stream_turns(input, on_turn, options, on_read);
  });
}

common::Result<std::vector<SpeakerTurn>> diarize_wav_from_memory(
    std::string_view bytes, const StreamOptions& options) {
  return collected([&](const TurnObserver& on_turn) {
    return stream_turns_from_memory(bytes, on_turn, options);
  });
}

}  // namespace diarizer

// Clustering a WAV input as it is read: the data chunk arrives in units of
// whole windows, which worker threads measure while the calling thread reads
// the next ones and feeds the measured windows, in order, to the change test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "audio/wav_reader.hpp"
#include "common/ordered_work_queue.hpp"
#include "diarizer/diarizer.hpp"
#include "diarizer/turns.hpp"
#include "platform/platform.hpp"

namespace diarizer {
namespace {

// Units of work in flight never hold more packed samples than this together.
constexpr std::size_t kUnitsBudget = std::size_t{32} << 20;

// The layout of the reader's frames.
FrameLayout frame_layout(const audio::WavReader& reader) {
  return {reader.conversion(), reader.format().channels,
          reader.format().bytes_per_sample};
}

// Closes the window at `start` where the stored frames end inside it: it is
// made up with zeros as far as the declared `frame_count`.
void close_partial_window(TurnTracker& tracker, std::uint64_t start,
                          std::uint64_t stored, std::uint64_t frame_count,
                          WindowMeter meter) {
  const std::uint64_t end =
      std::min(frame_count, start + tracker.window_length());
  if (end > stored) {
    meter.add_zeros();
  }
  tracker.add_window(start, end - start, meter.levels());
}

// A buffer of packed samples that is filled and read again and again. Large
// ones start at a huge page boundary and ask for huge pages: a fresh 4 KiB
// page costs a fault on first touch, which on some virtual machines costs
// more than copying the page's samples does.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size)
      : alignment_(alignment_for(size)),
        size_(allocated(size)),
        data_(static_cast<unsigned char*>(
            ::operator new(size_, std::align_val_t{alignment_}))) {
    if (alignment_ == kHugePage) {
      platform::hint_huge_pages(data_, size_);
    }
  }
  PageBuffer(PageBuffer&& other) noexcept
      : alignment_(other.alignment_),
        size_(other.size_),
        data_(std::exchange(other.data_, nullptr)) {}
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  PageBuffer& operator=(PageBuffer&&) = delete;
  ~PageBuffer() {
    if (data_ != nullptr) {
      ::operator delete(data_, std::align_val_t{alignment_});
    }
  }

  unsigned char* get() const { return data_; }

  // The bytes a buffer of `size` takes, all of which count towards the
  // resident memory once touched.
  static std::size_t allocated(std::size_t size) {
    const std::size_t alignment = alignment_for(size);
    return (std::max<std::size_t>(size, 1) + alignment - 1) / alignment *
           alignment;
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kHugeFrom = std::size_t{256} << 10;

  static std::size_t alignment_for(std::size_t size) {
    return size >= kHugeFrom ? kHugePage : 64;
  }

  std::size_t alignment_;
  std::size_t size_;
  unsigned char* data_;
};

// Windows too large for a unit of work: each is measured piece by piece as
// the data arrives. Returns the window boundary after the stored frames.
std::uint64_t measure_in_pieces(audio::WavReader& reader, TurnTracker& tracker,
                                std::size_t piece_bytes) {
  const FrameLayout layout = frame_layout(reader);
  const std::size_t size = layout.frame_bytes();
  const std::uint64_t window = tracker.window_length();
  const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes / size);
  std::vector<unsigned char> raw(per_piece * size);

  std::uint64_t start = 0;     // the current window's first frame
  std::uint64_t in_window = 0;  // its frames measured so far
  WindowMeter meter;
  for (;;) {
    const std::size_t samples =
        reader.read_data(raw.data(), per_piece * layout.channels);
    const std::size_t got = complete_frames(layout, raw.data(), samples);
    std::size_t used = 0;
    while (used < got) {
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(got - used, window - in_window));
      add_packed(layout, raw.data() + used * size, take, meter);
      used += take;
      in_window += take;
      if (in_window == window) {
        tracker.add_window(start, window, meter.levels());
        start += window;
        in_window = 0;
        meter = WindowMeter();
      }
    }
    if (samples < per_piece * layout.channels) {
      break;
    }
  }
  if (in_window == 0) {
    return start;
  }
  close_partial_window(tracker, start, start + in_window,
                       reader.sample_count() / layout.channels, meter);
  return start + window;
}

// A unit of work: the packed frames of consecutive whole windows, the last
// unit possibly ending inside a window.
struct Unit {
  std::optional<PageBuffer> raw;
  std::unique_ptr<WindowLevels[]> levels;
  std::uint64_t first_frame = 0;
  std::size_t frames = 0;
  std::size_t whole_windows = 0;
  WindowMeter partial;  // the frames after the whole windows
};

// Measures the `target.frames` packed frames at `raw`: the whole windows
// and the rest.
void measure_unit(const FrameLayout& layout, std::size_t window,
                  const unsigned char* raw, Unit& target) {
  target.whole_windows = target.frames / window;
  measure_windows(layout, raw, window, target.whole_windows,
                  target.levels.get());
  target.partial = WindowMeter();
  const std::size_t measured = target.whole_windows * window;
  add_packed(layout, raw + measured * layout.frame_bytes(),
             target.frames - measured, target.partial);
}

// Hands a measured unit's windows to the tracker. Returns the window
// boundary after its frames.
std::uint64_t feed_unit(TurnTracker& tracker, std::size_t window,
                        std::uint64_t frame_count, const Unit& source) {
  std::uint64_t start = source.first_frame;
  for (std::size_t k = 0; k < source.whole_windows; ++k) {
    tracker.add_window(start, window, source.levels[k]);
    start += window;
  }
  const std::uint64_t stored = source.first_frame + source.frames;
  if (stored == start) {
    return start;
  }
  close_partial_window(tracker, start, stored, frame_count, source.partial);
  return start + window;
}

// Reads units on the calling thread, measures them there and on helper
// threads, and feeds them to the tracker in order. With one thread it reads,
// measures and feeds each unit in turn, as a plain loop would.
class UnitPipeline {
 public:
  UnitPipeline(audio::WavReader& reader, TurnTracker& tracker,
               std::size_t windows_per_unit, unsigned threads)
      : reader_(reader),
        tracker_(tracker),
        layout_(frame_layout(reader)),
        window_(static_cast<std::size_t>(tracker.window_length())),
        unit_frames_(windows_per_unit * window_),
        units_(make_units(windows_per_unit, threads)),
        queue_(static_cast<unsigned>(std::min<std::size_t>(threads, units_.size()) - 1),
               units_.size(), common::CallerHelps::kYes) {}

  // Returns the window boundary after the stored samples.
  std::uint64_t run() {
    std::uint64_t boundary = 0;
    std::uint64_t next_read = 0;
    bool ended = false;
    while (!ended) {
      // Feeding comes first, then reading, so that the helpers find work;
      // the calling thread measures only when it has to wait.
      if (queue_.ready() || queue_.full()) {
        boundary = feed(*queue_.take());
        continue;
      }
      Unit& next = units_[next_read % units_.size()];
      ended = !fill(next, next_read++);
      queue_.submit([this, &next](std::size_t) {
        measure(next);
        return &next;
      });
    }
    while (!queue_.empty()) {
      boundary = feed(*queue_.take());
    }
    return boundary;
  }

 private:
  std::vector<Unit> make_units(std::size_t windows_per_unit, unsigned threads) const {
    const std::size_t unit_bytes = unit_frames_ * layout_.frame_bytes();
    std::size_t count = 1;
    if (threads > 1) {
      // Two units per thread keep every thread busy while the calling one
      // reads; the budget caps them on machines with many cores.
      count = std::clamp<std::size_t>(
          kUnitsBudget / PageBuffer::allocated(unit_bytes), 2,
          std::size_t{2} * threads);
    }
    std::vector<Unit> units(count);
    for (Unit& unit : units) {
      unit.raw.emplace(unit_bytes);
      unit.levels = std::make_unique<WindowLevels[]>(windows_per_unit);
    }
    return units;
  }

  // Returns false once the stored samples have ended.
  bool fill(Unit& target, std::uint64_t index) {
    const std::size_t wanted = unit_frames_ * layout_.channels;
    target.first_frame = index * unit_frames_;
    const std::size_t samples = reader_.read_data(target.raw->get(), wanted);
    target.frames = complete_frames(layout_, target.raw->get(), samples);
    return samples == wanted;
  }

  // Touches nothing but `target`: runs on any thread.
  void measure(Unit& target) const {
    measure_unit(layout_, window_, target.raw->get(), target);
  }

  std::uint64_t feed(const Unit& source) {
    return feed_unit(tracker_, window_,
                     reader_.sample_count() / layout_.channels, source);
  }

  audio::WavReader& reader_;
  TurnTracker& tracker_;
  const FrameLayout layout_;
  const std::size_t window_;
  const std::size_t unit_frames_;
  // Units are numbered in file order; unit n is read into units_[n % size],
  // measured on any thread, then fed.
  std::vector<Unit> units_;
  common::OrderedWorkQueue<const Unit*> queue_;  // last: gone before the units
};

// Told, on the calling thread, how far into the source the data has been
// clustered.
using PositionObserver = std::function<void(std::uint64_t)>;

// Reads each unit at its offset on whichever thread measures it, so that
// copying the file out of the page cache is shared among the threads as the
// measuring is, and a unit's bytes are measured while still in that core's
// cache. The calling thread also feeds the measured units, in order, to the
// tracker. The stored samples end with the first unit that comes short (the
// file ends, or a read fails), as reading in order would have found them;
// units measured beyond it are dropped. Only a buffer per thread is needed.
class PositionalPipeline {
 public:
  PositionalPipeline(const audio::ByteSource& source, const audio::WavReader& reader,
                     TurnTracker& tracker, std::size_t windows_per_unit,
                     unsigned threads, const PositionObserver& on_position)
      : source_(source),
        tracker_(tracker),
        on_position_(on_position),
        layout_(frame_layout(reader)),
        frame_bytes_(layout_.frame_bytes()),
        data_offset_(reader.data_offset()),
        frame_count_(reader.sample_count() / layout_.channels),
        window_(static_cast<std::size_t>(tracker.window_length())),
        unit_frames_(windows_per_unit * window_),
        end_unit_((frame_count_ + unit_frames_ - 1) / unit_frames_),
        // The budget caps the buffers on machines with many cores, and a
        // short recording needs no more threads than it has units.
        buffers_(make_buffers(std::clamp<std::size_t>(
            std::min<std::uint64_t>(
                {kUnitsBudget / PageBuffer::allocated(unit_frames_ * frame_bytes_),
                 end_unit_, std::max(1U, threads)}),
            1, std::max(1U, threads)))),
        // Two slots per thread let each go on to the next unit while the
        // oldest waits to be fed.
        slots_(make_slots(2 * buffers_.size(), windows_per_unit)),
        queue_(static_cast<unsigned>(buffers_.size() - 1), slots_.size(),
               common::CallerHelps::kYes) {}

  // Returns the window boundary after the stored frames.
  std::uint64_t run() {
    std::uint64_t boundary = 0;
    std::uint64_t next_claim = 0;
    std::uint64_t next_feed = 0;
    while (next_feed < end_unit_) {
      if (!queue_.ready() && !queue_.full() && next_claim < end_unit_) {
        const std::uint64_t index = next_claim++;
        queue_.submit([this, index](std::size_t thread) {
          return measure(index, buffers_[thread]);
        });
        continue;
      }
      const bool came_short = queue_.take();
      const Unit& oldest = slot(next_feed);
      boundary = feed_unit(tracker_, window_, frame_count_, oldest);
      if (on_position_) {
        on_position_(data_offset_ + (oldest.first_frame + oldest.frames) * frame_bytes_);
      }
      if (came_short) {
        end_unit_ = std::min(end_unit_, next_feed + 1);
      }
      ++next_feed;
    }
    return boundary;
  }

 private:
  std::vector<PageBuffer> make_buffers(std::size_t count) const {
    std::vector<PageBuffer> buffers;
    buffers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      buffers.emplace_back(unit_frames_ * frame_bytes_);
    }
    return buffers;
  }

  static std::vector<Unit> make_slots(std::size_t count, std::size_t windows_per_unit) {
    std::vector<Unit> slots(count);
    for (Unit& slot : slots) {
      slot.levels = std::make_unique<WindowLevels[]>(windows_per_unit);
    }
    return slots;
  }

  Unit& slot(std::uint64_t index) { return slots_[index % slots_.size()]; }

  // Reads and measures unit `index` into its slot with `buffer`; returns
  // whether it came short, which ends the stored samples.
  bool measure(std::uint64_t index, const PageBuffer& buffer) {
    Unit& target = slot(index);
    target.first_frame = index * unit_frames_;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
        unit_frames_, frame_count_ - target.first_frame));
    const auto got =
        source_.read_at(data_offset_ + target.first_frame * frame_bytes_,
                        buffer.get(), wanted * frame_bytes_);
    // A failed read ends the data, as it does for reading in order.
    const std::size_t samples = got ? *got / layout_.sample_bytes : 0;
    target.frames = complete_frames(layout_, buffer.get(), samples);
    measure_unit(layout_, window_, buffer.get(), target);
    return samples < unit_frames_ * layout_.channels;
  }

  const audio::ByteSource& source_;
  TurnTracker& tracker_;
  const PositionObserver& on_position_;
  const FrameLayout layout_;
  const std::size_t frame_bytes_;
  const std::uint64_t data_offset_;
  const std::uint64_t frame_count_;
  const std::size_t window_;
  const std::size_t unit_frames_;
  // Units are numbered in file order; each is read and measured by one
  // thread into slots_[n % size], then fed. No unit from end_unit_ on holds
  // stored samples.
  std::uint64_t end_unit_;
  std::vector<PageBuffer> buffers_;  // one per thread, the calling one first
  std::vector<Unit> slots_;
  common::OrderedWorkQueue<bool> queue_;  // last: gone before what it uses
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

std::uint64_t cluster_data(audio::WavReader& reader, const audio::ByteSource& source,
                           const StreamOptions& options,
                           const TurnObserver& on_turn,
                           const PositionObserver& on_position) {
  const FrameLayout layout = frame_layout(reader);
  // The header holds whole frames only.
  const std::uint64_t n = reader.sample_count() / layout.channels;
  if (n == 0) {
    return 0;
  }
  TurnTracker tracker(reader.format().sample_rate, on_turn);
  std::uint64_t boundary = 0;
  if (layout.conversion != audio::Conversion::kNone) {
    const std::size_t per_unit = windows_per_unit(
        tracker.window_length() * layout.frame_bytes(), options);
    if (per_unit == 0) {
      boundary = measure_in_pieces(reader, tracker, options.batch_bytes);
    } else {
      const unsigned threads =
          options.threads != 0 ? options.threads : platform::usable_cores();
      if (options.positional_reads && source.positional()) {
        PositionalPipeline pipeline(source, reader, tracker, per_unit, threads,
                                    on_position);
        boundary = pipeline.run();
      } else {
        UnitPipeline pipeline(reader, tracker, per_unit, threads);
        boundary = pipeline.run();
      }
    }
  }
  tracker.add_silence(boundary, n);
  return tracker.finish(n);
}

// Passes reads through, telling the caller how far the file has been read.
class ReportingSource final : public audio::ByteSource {
 public:
  ReportingSource(audio::ByteSource& source, const ReadObserver& on_read,
                  std::uint64_t total)
      : source_(source), on_read_(on_read), total_(total) {}

  base::Result<std::size_t> read(unsigned char* buffer,
                                   std::size_t size) override {
    QM_TRY_ASSIGN(const std::size_t got, source_.read(buffer, size));
    done_ += got;
    on_read_(done_, total_);
    return got;
  }
  std::optional<std::uint64_t> remaining() const override {
    return source_.remaining();
  }
  bool positional() const override { return source_.positional(); }
  base::Result<std::size_t> read_at(std::uint64_t offset,
                                      unsigned char* buffer,
                                      std::size_t size) const override {
    return source_.read_at(offset, buffer, size);
  }

  // The data has been clustered up to `position` (positional reads, which
  // pass by read()).
  void reached(std::uint64_t position) {
    done_ = std::max(done_, position);
    on_read_(done_, total_);
  }

 private:
  audio::ByteSource& source_;
  const ReadObserver& on_read_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

base::Result<std::uint64_t> diarize_source(
    audio::ByteSource& source, const StreamOptions& options,
    const TurnObserver& on_turn, const PositionObserver& on_position = {}) {
  audio::WavReader reader(source);
  QM_TRY(reader.read_header());
  try {
    return cluster_data(reader, source, options, on_turn, on_position);
  } catch (const std::bad_alloc&) {
    return base::Error("Out of memory while diarizing the recording");
  }
}

base::Result<std::vector<SpeakerTurn>> collected(
    const std::function<base::Result<std::uint64_t>(const TurnObserver&)>&
        run) {
  std::vector<SpeakerTurn> turns;
  QM_TRY(run([&turns](SpeakerTurn turn) { turns.push_back(std::move(turn)); }));
  return turns;
}

}  // namespace

base::Result<std::uint64_t> stream_turns(common::InputFile& input,
                                           const TurnObserver& on_turn,
                                           const StreamOptions& options,
                                           const ReadObserver& on_read) {
  audio::FileSource source(input);
  if (on_read) {
    ReportingSource reporting(source, on_read,
                              input.regular_file_size().value_or(0));
    return diarize_source(
        reporting, options, on_turn,
        [&reporting](std::uint64_t position) { reporting.reached(position); });
  }
  return diarize_source(source, options, on_turn);
}

base::Result<std::uint64_t> stream_turns_from_memory(
    std::string_view bytes, const TurnObserver& on_turn,
    const StreamOptions& options) {
  audio::MemorySource source(bytes);
  return diarize_source(source, options, on_turn);
}

base::Result<std::vector<SpeakerTurn>> diarize_wav(
    common::InputFile& input, const StreamOptions& options,
    const ReadObserver& on_read) {
  return collected([&](const TurnObserver& on_turn) {
    return stream_turns(input, on_turn, options, on_read);
  });
}

base::Result<std::vector<SpeakerTurn>> diarize_wav_from_memory(
    std::string_view bytes, const StreamOptions& options) {
  return collected([&](const TurnObserver& on_turn) {
    return stream_turns_from_memory(bytes, on_turn, options);
  });
}

}  // namespace diarizer

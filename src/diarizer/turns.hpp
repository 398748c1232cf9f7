#pragma once

// The steps of the clustering, shared by the whole-sequence `diarize` and the
// streaming reader inside this module.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diarizer/diarizer.hpp"
#include "diarizer/wav_reader.hpp"

namespace diarizer {

// Windows measured side by side, each in its own vector lane.
constexpr std::size_t kLanes = 8;

// What the clustering needs of one window.
struct WindowLevels {
  float energy = 0.0F;  // sum of squares, added in sample order
  std::uint64_t crossings = 0;
};

// Measures one window fed in pieces, in sample order.
class WindowMeter {
 public:
  void add(const float* x, std::size_t count);
  // The window goes on with zeros from here (samples the file lacks): they
  // add no energy, and the first of them crosses a negative sample before it.
  void add_zeros();
  const WindowLevels& levels() const { return levels_; }

 private:
  WindowLevels levels_;
  float last_ = 0.0F;
  bool started_ = false;
};

// Adds `count` samples packed as `conversion` lays them out to `meter`.
void add_packed(Conversion conversion, const unsigned char* raw,
                std::size_t count, WindowMeter& meter);

// Measures `count` consecutive windows of `window` samples each, packed as
// `conversion` lays them out from `raw`, into `out`. The windows are measured
// side by side where there are enough of them; each sum still comes out bit
// for bit as a WindowMeter adds it.
void measure_windows(Conversion conversion, const unsigned char* raw,
                     std::size_t window, std::size_t count, WindowLevels* out);

// The change test, fed the windows in order. Each turn is handed to the
// observer as soon as it is final, so nothing here grows with the recording.
class TurnTracker {
 public:
  // `sample_rate` must not be 0; `on_turn` outlives the tracker.
  TurnTracker(std::uint32_t sample_rate, const TurnObserver& on_turn);

  // Samples per window, at least 1.
  std::uint64_t window_length() const { return window_; }

  // The window that starts at sample `start` and holds `length` samples.
  void add_window(std::uint64_t start, std::uint64_t length,
                  const WindowLevels& levels);
  // Every window from `start` (a window boundary) up to sample `end` holds
  // only zeros.
  void add_silence(std::uint64_t start, std::uint64_t end);

  // Closes the last turn at the end of `sample_count` samples. Returns how
  // many turns were handed over in all.
  std::uint64_t finish(std::uint64_t sample_count);

 private:
  void hand_over(std::uint64_t end_ms, float pitch_hz, float rms);

  const TurnObserver& on_turn_;
  float rate_;
  float half_rate_;
  std::uint64_t window_;
  int speaker_ = 1;
  std::uint64_t turn_start_ = 0;
  float previous_pitch_ = 0.0F;
  float pitch_ = 0.0F;
  std::uint64_t turns_ = 0;
};

// The timeline of render_timeline in pieces, for writing it turn by turn.
std::string timeline_head();
void append_timeline_turn(std::string& out, const SpeakerTurn& turn);
std::string_view timeline_foot();

}  // namespace diarizer

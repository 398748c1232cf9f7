#pragma once

// The steps of the clustering, shared by the whole-sequence `diarize` and the
// streaming reader inside this module.

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The change test and the turn list, fed the windows in order.
//
// The list holds at most one turn per window plus the last one. A window is
// 1.5 s of samples at the file's rate, and a data chunk holds at most 2^32
// samples, so a recording gives at most 2^32 / window_length() + 1 turns:
// under 360,000 (about 20 MiB) at 8 kHz and above, a few MiB for a day at any
// usual rate. Only a header declaring a rate of a few hundred hertz or less
// can make the windows short enough for the list to grow past that.
class TurnTracker {
 public:
  // `sample_rate` must not be 0.
  explicit TurnTracker(std::uint32_t sample_rate);

  // Samples per window, at least 1.
  std::uint64_t window_length() const { return window_; }

  // The window that starts at sample `start` and holds `length` samples.
  void add_window(std::uint64_t start, std::uint64_t length,
                  const WindowLevels& levels);
  // Every window from `start` (a window boundary) up to sample `end` holds
  // only zeros.
  void add_silence(std::uint64_t start, std::uint64_t end);

  // The turns, closed at the end of `sample_count` samples.
  std::vector<SpeakerTurn> finish(std::uint64_t sample_count) &&;

 private:
  float rate_;
  float half_rate_;
  std::uint64_t window_;
  int speaker_ = 1;
  std::uint64_t turn_start_ = 0;
  float previous_pitch_ = 0.0F;
  float pitch_ = 0.0F;
  std::vector<SpeakerTurn> turns_;
};

}  // namespace diarizer

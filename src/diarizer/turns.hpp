#pragma once

// The steps of the clustering, shared by the whole-sequence `diarize` and the
// streaming reader inside this module.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diarizer/diarizer.hpp"
#include "audio/wav_reader.hpp"

namespace diarizer {

// Windows measured side by side, each in its own vector lane.
constexpr std::size_t kLanes = 8;

// How the data chunk packs a frame: one sample of every channel, in channel
// order. Windows are cut from the frames, each mixed to one value.
struct FrameLayout {
  audio::Conversion conversion = audio::Conversion::kNone;
  std::size_t channels = 1;
  std::size_t sample_bytes = 0;

  std::size_t frame_bytes() const { return channels * sample_bytes; }
};

// Completes a frame that `samples` packed samples at `raw` end inside with
// packed zeros (the samples the file lacks count as 0.0), writing at most a
// frame's bytes past them. Returns the frames they now fill.
std::size_t complete_frames(const FrameLayout& layout, unsigned char* raw,
                            std::size_t samples);

// What the clustering needs of one window.
struct WindowLevels {
  // The sum of the squares of its frames, each square and sum in double
  // precision, added in frame order.
  double energy = 0.0;
  std::uint64_t crossings = 0;
};

// Measures one window fed in pieces, in frame order, each frame already
// mixed to one value.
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

// The mean of a frame's channels: their sum in channel order, then divided
// by their count, all in 32-bit float. One channel is taken as it is.
float mix_frame(const float* samples, std::size_t channels);

// Adds `count` whole frames packed as `layout` says to `meter`.
void add_packed(const FrameLayout& layout, const unsigned char* raw,
                std::size_t count, WindowMeter& meter);

// Measures `count` consecutive windows of `window` frames each, packed as
// `layout` says from `raw`, into `out`. The windows are measured side by side
// where there are enough of them; each sum still comes out bit for bit as a
// WindowMeter adds it.
void measure_windows(const FrameLayout& layout, const unsigned char* raw,
                     std::size_t window, std::size_t count, WindowLevels* out);

// The change test, fed the windows in order. Each turn is handed to the
// observer as soon as it is final, so nothing here grows with the recording.
class TurnTracker {
 public:
  // `sample_rate` must not be 0; `on_turn` outlives the tracker.
  TurnTracker(std::uint32_t sample_rate, const TurnObserver& on_turn);

  // Frames per window, at least 1.
  std::uint64_t window_length() const { return window_; }

  // The window that starts at frame `start` and holds `length` frames.
  void add_window(std::uint64_t start, std::uint64_t length,
                  const WindowLevels& levels);
  // Every window from `start` (a window boundary) up to frame `end` holds
  // only zeros.
  void add_silence(std::uint64_t start, std::uint64_t end);

  // Closes the last turn at the end of `frame_count` frames. Returns how
  // many turns were handed over in all.
  std::uint64_t finish(std::uint64_t frame_count);

 private:
  // Hands over the turn whose frames end before frame `end`.
  void hand_over(std::uint64_t end_ms, float pitch_hz, std::uint64_t end);

  const TurnObserver& on_turn_;
  float rate_;
  float half_rate_;
  std::uint64_t window_;
  int speaker_ = 1;
  std::uint64_t turn_start_ = 0;  // milliseconds
  // The frames the next turn handed over holds begin here; their sum of
  // squares so far.
  std::uint64_t turn_first_frame_ = 0;
  double turn_energy_ = 0.0;
  float previous_pitch_ = 0.0F;
  float pitch_ = 0.0F;
  std::uint64_t turns_ = 0;
};

// The timeline of render_timeline in pieces, for writing it turn by turn.
std::string timeline_head();
void append_timeline_turn(std::string& out, const SpeakerTurn& turn);
std::string_view timeline_foot();

}  // namespace diarizer

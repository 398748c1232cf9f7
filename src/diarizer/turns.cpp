#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/layout.hpp"
#include "diarizer/diarizer.hpp"
#include "diarizer/turns.hpp"
#include "diarizer/wav_reader.hpp"

namespace diarizer {
namespace {

constexpr float kChangeThreshold = 0.28F;
// Jumps between low pitches are measured against this floor, so that a few
// stray crossings in a quiet window do not count as a new speaker.
constexpr float kPitchFloorHz = 10.0F;
constexpr float kFinalTurnRms = 0.15F;

constexpr std::string_view kTitle =
    "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n";
constexpr std::string_view kRule = common::kRuleLine;

// Sign changes between neighbours inside the window. Zero counts as
// non-negative; a NaN is neither, so it changes sign with nothing. Written
// without branches and counted in 32-bit blocks so that it vectorises.
std::uint64_t count_crossings(const float* x, std::size_t length) {
  constexpr std::size_t kBlock = std::size_t{1} << 30;
  std::uint64_t total = 0;
  for (std::size_t start = 1; start < length; start += kBlock) {
    const std::size_t stop = std::min(length, start + kBlock);
    std::uint32_t crossings = 0;
    for (std::size_t i = start; i < stop; ++i) {
      const float before = x[i - 1];
      const float here = x[i];
      const bool up = (here >= 0.0F) & (before < 0.0F);
      const bool down = (here < 0.0F) & (before >= 0.0F);
      crossings += static_cast<std::uint32_t>(up | down);
    }
    total += crossings;
  }
  return total;
}

// The sum of squares of one window, added in sample order.
float window_energy(const float* x, std::size_t length) {
  float energy = 0.0F;
  for (std::size_t i = 0; i < length; ++i) {
    energy += x[i] * x[i];
  }
  return energy;
}

// The energies of kLanes consecutive windows of `length` samples. Each sum is
// still added in its own sample order, bit for bit as window_energy adds it;
// running the windows side by side only lets their additions overlap instead
// of each waiting for the one before.
std::array<float, kLanes> window_energies(const float* x, std::size_t length) {
  std::array<float, kLanes> energy{};
  for (std::size_t i = 0; i < length; ++i) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const float v = x[lane * length + i];
      energy[lane] += v * v;
    }
  }
  return energy;
}

std::string speaker_label(int speaker) {
  return "Speaker " + std::to_string(speaker);
}

void append_padded(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const int length = static_cast<int>(end - digits);
  out.append(static_cast<std::size_t>(std::max(0, width - length)), '0');
  out.append(digits, end);
}

// The float's exact value rounded to `precision` decimals, right-aligned in
// `width` characters.
void append_fixed(std::string& out, float value, int precision, int width) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value,
                                 std::chars_format::fixed, precision)
                       .ptr;
  const int length = static_cast<int>(end - digits);
  out.append(static_cast<std::size_t>(std::max(0, width - length)), ' ');
  out.append(digits, end);
}

WindowLevels measure_window(const float* x, std::size_t length) {
  return {window_energy(x, length), count_crossings(x, length)};
}

// Side-by-side decoding and measuring of kLanes windows of `window` packed
// samples each. Samples are decoded a block at a time into a small table
// whose rows hold one sample of every window, so that the per-window sums,
// each still added in its own sample order, run in vector lanes and the
// table stays in the first-level cache.
template <typename Decode>
void measure_lanes(const unsigned char* raw, std::size_t window,
                   WindowLevels* out) {
  constexpr std::size_t kBlock = 128;
  alignas(32) float rows[kBlock + 1][kLanes];
  alignas(32) float energy[kLanes] = {};
  std::uint32_t crossings[kLanes] = {};
  for (std::size_t first = 0; first < window; first += kBlock) {
    const std::size_t count = std::min(kBlock, window - first);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const unsigned char* p = raw + (lane * window + first) * Decode::kSize;
      for (std::size_t j = 0; j < count; ++j) {
        rows[j + 1][lane] = Decode::at(p + j * Decode::kSize);
      }
    }
    for (std::size_t j = 1; j <= count; ++j) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        energy[lane] += rows[j][lane] * rows[j][lane];
      }
    }
    // Row 0 holds the block before's last samples; the window's first sample
    // has none before it.
    for (std::size_t j = first == 0 ? 2 : 1; j <= count; ++j) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const float before = rows[j - 1][lane];
        const float here = rows[j][lane];
        const bool up = (here >= 0.0F) & (before < 0.0F);
        const bool down = (here < 0.0F) & (before >= 0.0F);
        crossings[lane] += static_cast<std::uint32_t>(up | down);
      }
    }
    std::memcpy(rows[0], rows[count], sizeof rows[0]);
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    out[lane] = {energy[lane], crossings[lane]};
  }
}

// Samples of one window, decoded a block at a time.
template <typename Decode>
void add_packed_as(const unsigned char* raw, std::size_t count,
                   WindowMeter& meter) {
  constexpr std::size_t kBlock = 1024;
  float block[kBlock];
  for (std::size_t first = 0; first < count; first += kBlock) {
    const std::size_t n = std::min(kBlock, count - first);
    const unsigned char* p = raw + first * Decode::kSize;
    for (std::size_t j = 0; j < n; ++j) {
      block[j] = Decode::at(p + j * Decode::kSize);
    }
    meter.add(block, n);
  }
}

}  // namespace

void WindowMeter::add(const float* x, std::size_t count) {
  if (count == 0) {
    return;
  }
  if (started_) {
    const bool up = (x[0] >= 0.0F) & (last_ < 0.0F);
    const bool down = (x[0] < 0.0F) & (last_ >= 0.0F);
    levels_.crossings += static_cast<std::uint64_t>(up | down);
  }
  float energy = levels_.energy;
  for (std::size_t i = 0; i < count; ++i) {
    energy += x[i] * x[i];
  }
  levels_.energy = energy;
  levels_.crossings += count_crossings(x, count);
  last_ = x[count - 1];
  started_ = true;
}

void WindowMeter::add_zeros() {
  if (started_ && last_ < 0.0F) {
    ++levels_.crossings;
  }
  // Whatever follows is zero too, and zero after zero crosses nothing.
  last_ = 0.0F;
}

void measure_windows(Conversion conversion, const unsigned char* raw,
                     std::size_t window, std::size_t count, WindowLevels* out) {
  if (conversion == Conversion::kNone) {
    std::fill(out, out + count, WindowLevels{});
    return;
  }
  with_decoder(conversion, [&](auto decode) {
    using Decode = decltype(decode);
    const std::size_t stride = window * Decode::kSize;
    std::size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
      measure_lanes<Decode>(raw + k * stride, window, out + k);
    }
    for (; k < count; ++k) {
      WindowMeter meter;
      add_packed_as<Decode>(raw + k * stride, window, meter);
      out[k] = meter.levels();
    }
  });
}

void add_packed(Conversion conversion, const unsigned char* raw,
                std::size_t count, WindowMeter& meter) {
  with_decoder(conversion, [&](auto decode) {
    add_packed_as<decltype(decode)>(raw, count, meter);
  });
}

TurnTracker::TurnTracker(std::uint32_t sample_rate)
    : rate_(static_cast<float>(sample_rate)),
      half_rate_(0.5F * rate_),
      window_(static_cast<std::uint64_t>(1.5F * rate_)) {}

void TurnTracker::add_window(std::uint64_t start, std::uint64_t length,
                             const WindowLevels& levels) {
  const float window_length = static_cast<float>(length);
  const float rms = std::sqrt(levels.energy / window_length);
  pitch_ = (static_cast<float>(levels.crossings) / window_length) * half_rate_;
  if (previous_pitch_ > 0.0F) {
    const float jump = std::fabs(pitch_ - previous_pitch_) /
                       std::max(previous_pitch_, kPitchFloorHz);
    if (jump > kChangeThreshold) {
      const auto change_ms = static_cast<std::uint64_t>(
          (static_cast<float>(start) / rate_) * 1000.0F);
      if (change_ms > turn_start_) {
        turns_.push_back({speaker_label(speaker_), turn_start_, change_ms,
                          previous_pitch_, rms});
      }
      speaker_ = speaker_ == 1 ? 2 : 1;
      turn_start_ = change_ms;
    }
  }
  previous_pitch_ = pitch_;
}

void TurnTracker::add_silence(std::uint64_t start, std::uint64_t end) {
  // The first silent window has no pitch; every later one then has none
  // either and is never tested for a change, so it cannot alter the result.
  if (start < end) {
    add_window(start, std::min(end - start, window_), WindowLevels{});
  }
}

std::vector<SpeakerTurn> TurnTracker::finish(std::uint64_t sample_count) && {
  const auto end_ms = static_cast<std::uint64_t>(
      (static_cast<float>(sample_count) / rate_) * 1000.0F);
  if (end_ms > turn_start_) {
    turns_.push_back(
        {speaker_label(speaker_), turn_start_, end_ms, pitch_, kFinalTurnRms});
  }
  return std::move(turns_);
}

std::vector<SpeakerTurn> diarize(std::uint32_t sample_rate,
                                 std::span<const float> samples,
                                 std::uint64_t trailing_zeros) {
  const std::uint64_t stored = samples.size();
  const std::uint64_t n = stored + trailing_zeros;
  // A rate of 0 gives windows of no samples; there is nothing to measure.
  if (n == 0 || sample_rate == 0) {
    return {};
  }
  TurnTracker tracker(sample_rate);
  const std::uint64_t window = tracker.window_length();
  const float* x = samples.data();

  // Whole windows of stored samples, kLanes of them side by side while there
  // are enough.
  std::uint64_t h = 0;
  for (; h + kLanes * window <= stored; h += kLanes * window) {
    const auto energies = window_energies(x + h, static_cast<std::size_t>(window));
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::uint64_t start = h + lane * window;
      tracker.add_window(
          start, window,
          {energies[lane],
           count_crossings(x + start, static_cast<std::size_t>(window))});
    }
  }
  for (; h + window <= stored; h += window) {
    tracker.add_window(h, window,
                       measure_window(x + h, static_cast<std::size_t>(window)));
  }

  // The window where the stored samples end, made up with zeros as far as n.
  if (h < stored) {
    WindowMeter meter;
    meter.add(x + h, static_cast<std::size_t>(stored - h));
    const std::uint64_t end = std::min(n, h + window);
    if (end > stored) {
      meter.add_zeros();
    }
    tracker.add_window(h, end - h, meter.levels());
    h += window;
  }
  tracker.add_silence(h, n);
  return std::move(tracker).finish(n);
}

std::string render_timeline(const std::vector<SpeakerTurn>& turns) {
  std::string out(kTitle);
  out += kRule;
  for (const SpeakerTurn& turn : turns) {
    out += '[';
    append_padded(out, turn.start_ms / 60000, 2);
    out += ':';
    append_padded(out, turn.start_ms / 1000 % 60, 2);
    out += " - ";
    append_padded(out, turn.end_ms / 60000, 2);
    out += ':';
    append_padded(out, turn.end_ms / 1000 % 60, 2);
    out += "] ";
    out += turn.speaker;
    if (turn.speaker.size() < 12) {
      out.append(12 - turn.speaker.size(), ' ');
    }
    out += " | Pitch: ";
    append_fixed(out, turn.pitch_hz, 1, 5);
    out += " Hz | RMS: ";
    append_fixed(out, turn.rms, 3, 0);
    out += '\n';
  }
  out += kRule;
  return out;
}

}  // namespace diarizer

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/layout.hpp"
#include "diarizer/diarizer.hpp"

namespace diarizer {
namespace {

constexpr float kChangeThreshold = 0.28F;
// Jumps between low pitches are measured against this floor, so that a few
// stray crossings in a quiet window do not count as a new speaker.
constexpr float kPitchFloorHz = 10.0F;
constexpr float kFinalTurnRms = 0.15F;
// Windows whose energies are summed side by side (see window_energies).
constexpr std::size_t kLanes = 8;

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

}  // namespace

std::vector<SpeakerTurn> diarize(std::uint32_t sample_rate,
                                 std::span<const float> samples,
                                 std::uint64_t trailing_zeros) {
  const std::uint64_t stored = samples.size();
  const std::uint64_t n = stored + trailing_zeros;
  std::vector<SpeakerTurn> turns;
  // A rate of 0 gives windows of no samples; there is nothing to measure.
  if (n == 0 || sample_rate == 0) {
    return turns;
  }
  const float rate = static_cast<float>(sample_rate);
  const auto window = static_cast<std::uint64_t>(1.5F * rate);
  const float half_rate = 0.5F * rate;

  int speaker = 1;
  std::uint64_t turn_start = 0;
  float previous_pitch = 0.0F;
  float pitch = 0.0F;
  // Energies of windows summed ahead; energies[next_lane] belongs to the
  // window at h, and next_lane == kLanes when none is left.
  std::array<float, kLanes> energies{};
  std::size_t next_lane = kLanes;

  for (std::uint64_t h = 0; h < n; h += window) {
    const std::uint64_t end = std::min(n, h + window);
    const std::uint64_t length = end - h;
    float energy = 0.0F;
    std::uint64_t crossings = 0;
    if (h < stored) {
      const std::uint64_t stored_end = std::min(end, stored);
      const float* x = samples.data() + h;
      if (next_lane == kLanes && stored - h >= kLanes * window) {
        energies = window_energies(x, static_cast<std::size_t>(window));
        next_lane = 0;
      }
      if (next_lane < kLanes) {
        energy = energies[next_lane++];
      } else {
        energy = window_energy(x, static_cast<std::size_t>(stored_end - h));
      }
      crossings = count_crossings(x, static_cast<std::size_t>(stored_end - h));
      // The zeros after the stored samples need no adding, but the first of
      // them does cross a negative sample before it.
      if (end > stored && samples[stored - 1] < 0.0F) {
        ++crossings;
      }
    } else if (!(previous_pitch > 0.0F)) {
      // Only zeros remain and the window before had no pitch: no window from
      // here on has one or is tested for a change, so the result is known.
      pitch = 0.0F;
      break;
    }

    const float window_length = static_cast<float>(length);
    const float rms = std::sqrt(energy / window_length);
    pitch = (static_cast<float>(crossings) / window_length) * half_rate;
    if (previous_pitch > 0.0F) {
      const float jump = std::fabs(pitch - previous_pitch) /
                         std::max(previous_pitch, kPitchFloorHz);
      if (jump > kChangeThreshold) {
        const auto change_ms = static_cast<std::uint64_t>(
            (static_cast<float>(h) / rate) * 1000.0F);
        if (change_ms > turn_start) {
          turns.push_back({speaker_label(speaker), turn_start, change_ms,
                           previous_pitch, rms});
        }
        speaker = speaker == 1 ? 2 : 1;
        turn_start = change_ms;
      }
    }
    previous_pitch = pitch;
  }

  const auto end_ms =
      static_cast<std::uint64_t>((static_cast<float>(n) / rate) * 1000.0F);
  if (end_ms > turn_start) {
    turns.push_back(
        {speaker_label(speaker), turn_start, end_ms, pitch, kFinalTurnRms});
  }
  return turns;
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

#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>

namespace audio {
namespace {

// Zero crossings of the sinc on each side, and the Kaiser window's shape:
// beta 9 keeps the side lobes near -90 dB; with 32 crossings the transition
// band is about 1.25 kHz wide at 16 kHz, so that a 7 kHz cutoff leaves
// nothing audible to fold back from above 8 kHz.
constexpr int kZeroCrossings = 32;
constexpr double kBeta = 9.0;
constexpr double kCutoffShare = 0.4375;  // of the lower rate
// Kernel values per zero crossing; positions between them are interpolated
// linearly, an error far below the window's own side lobes.
constexpr int kResolution = 512;
constexpr double kPi = 3.14159265358979323846;

double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double quarter = x * x / 4.0;
  for (int k = 1; k < 64; ++k) {
    term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) {
      break;
    }
  }
  return sum;
}

// sinc(x) times the window, for x from 0 to kZeroCrossings in steps of
// 1 / kResolution (and one guard entry past the end).
const std::vector<float>& kernel_table() {
  static const std::vector<float> table = [] {
    std::vector<float> values(kZeroCrossings * kResolution + 2, 0.0F);
    const double norm = bessel_i0(kBeta);
    for (int i = 0; i <= kZeroCrossings * kResolution; ++i) {
      const double x = static_cast<double>(i) / kResolution;
      const double r = x / kZeroCrossings;
      const double window = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
      const double sinc = i == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
      values[static_cast<std::size_t>(i)] = static_cast<float>(sinc * window);
    }
    return values;
  }();
  return table;
}

}  // namespace

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : input_rate_(input_rate),
      output_rate_(output_rate),
      cutoff_(kCutoffShare * static_cast<double>(std::min(input_rate, output_rate))),
      gain_(2.0 * cutoff_ / static_cast<double>(input_rate)),
      half_width_(static_cast<std::size_t>(
          std::ceil(kZeroCrossings * static_cast<double>(input_rate) / (2.0 * cutoff_)))) {
  kernel_table();
}

void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  if (input_rate_ == output_rate_) {
    out.insert(out.end(), input.begin(), input.end());
    inputs_ += input.size();
    outputs_ = inputs_;
    return;
  }
  history_.insert(history_.end(), input.begin(), input.end());
  inputs_ += input.size();
  emit(out, false);
}

void Resampler::finish(std::vector<float>& out) {
  if (input_rate_ == output_rate_) {
    return;
  }
  emit(out, true);
  history_.clear();
}

void Resampler::emit(std::vector<float>& out, bool at_end) {
  const std::vector<float>& table = kernel_table();
  const double scale = 2.0 * cutoff_ / static_cast<double>(input_rate_) * kResolution;
  const auto hw = static_cast<std::uint64_t>(half_width_);
  for (;;) {
    // The output sample's position in input samples: whole part and
    // fraction, exact in integers.
    const std::uint64_t numerator = outputs_ * input_rate_;
    const std::uint64_t whole = numerator / output_rate_;
    if (at_end) {
      if (numerator >= inputs_ * output_rate_) {
        break;
      }
    } else if (whole + hw >= inputs_) {
      break;
    }
    const double fraction =
        static_cast<double>(numerator % output_rate_) / static_cast<double>(output_rate_);
    const std::uint64_t first = whole >= hw ? whole - hw + 1 : 0;
    const std::uint64_t last = std::min(whole + hw, inputs_ - 1);
    float sum = 0.0F;
    for (std::uint64_t n = first; n <= last; ++n) {
      const double distance =
          std::fabs(static_cast<double>(n) - static_cast<double>(whole) - fraction) * scale;
      const auto index = static_cast<std::size_t>(distance);
      if (index >= static_cast<std::size_t>(kZeroCrossings * kResolution)) {
        continue;
      }
      const auto t = static_cast<float>(distance - static_cast<double>(index));
      const float k = table[index] + (table[index + 1] - table[index]) * t;
      sum += k * history_[static_cast<std::size_t>(n - history_start_)];
    }
    out.push_back(static_cast<float>(gain_) * sum);
    ++outputs_;
  }
  // Drop what no later output reaches; in halves, so that the copying stays
  // linear in the stream's length.
  const std::uint64_t next_whole = outputs_ * input_rate_ / output_rate_;
  const std::uint64_t keep_from = next_whole >= hw ? next_whole - hw + 1 : 0;
  if (keep_from > history_start_) {
    const auto drop = static_cast<std::size_t>(
        std::min<std::uint64_t>(keep_from - history_start_, history_.size()));
    if (drop * 2 >= history_.size() && drop > 0) {
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
      history_start_ += drop;
    }
  }
}

}  // namespace audio

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// Converts a stream of mono float samples from one rate to another with a
// Kaiser-windowed sinc low-pass at 0.4375 of the lower rate, evaluated at the
// exact position of every output sample. Memory stays bounded by the filter's
// length whatever the stream's. One object per stream, one thread at a time.
class Resampler {
 public:
  // Both rates must be above zero.
  Resampler(std::uint32_t input_rate, std::uint32_t output_rate);

  // Appends to `out` every output sample the input so far determines.
  void push(std::span<const float> input, std::vector<float>& out);
  // Appends the rest, as if silence followed the input: in all
  // ceil(inputs * output_rate / input_rate) samples over the whole stream.
  // The object takes no more input afterwards.
  void finish(std::vector<float>& out);

  // Input samples on each side of an output sample that weigh in.
  std::size_t half_width() const { return half_width_; }

 private:
  void emit(std::vector<float>& out, bool at_end);

  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  double cutoff_;      // Hz, the -6 dB point
  double gain_;        // 2 * cutoff / input_rate
  std::size_t half_width_;
  std::vector<float> history_;     // input samples from history_start_ on
  std::uint64_t history_start_ = 0;
  std::uint64_t inputs_ = 0;       // input samples pushed so far
  std::uint64_t outputs_ = 0;      // output samples emitted so far
};

}  // namespace audio

/*
 * Feeds synthetic sine tones and constant input through the resampler and checks level, leakage,
 * output length and independence from block size. The tests build input with a tone generator and
 * mostly run it through one helper that pushes the whole signal once and then finishes. Two
 * measurements then judge the result: the amplitude at one frequency and the RMS of the whole
 * signal. Both skip an eighth of the samples at each end.
 */
#include "audio/resampler.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> tone(std::uint32_t rate, double hz, std::size_t count, double amplitude = 0.5) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) /
                                                         static_cast<double>(rate)));
  }
  return samples;
}

std::vector<float> resample(std::uint32_t from, std::uint32_t to, const std::vector<float>& in) {
  // A new resampler serves one signal: push takes the input, then finish must follow, or the
  // output could lack its tail. Both calls write to the same vector.
  audio::Resampler resampler(from, to);
  std::vector<float> out;
  resampler.push(in, out);
  resampler.finish(out);
  return out;
}

// Amplitude of the component at `hz` (a single-bin Fourier sum) over the
// middle of `samples`, away from the edges where the filter sees silence.
double amplitude_at(const std::vector<float>& samples, std::uint32_t rate, double hz) {
  // For 16000 samples the edge is 2000, which leaves 12000 samples, or 0.75 s. A 440 Hz tone fits
  // 330 whole cycles into that, so the sum isn't skewed by a partial cycle.
  const std::size_t edge = samples.size() / 8;
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = edge; i < samples.size() - edge; ++i) {
    const double phase = 2.0 * kPi * hz * static_cast<double>(i) / static_cast<double>(rate);
    re += static_cast<double>(samples[i]) * std::cos(phase);
    im += static_cast<double>(samples[i]) * std::sin(phase);
  }
  // A sine of amplitude A sums to A * N / 2 over N samples, hence the factor 2. Taking hypot of
  // both sums makes the result independent of the tone's phase, so a delay in the filter would not
  // change it.
  return 2.0 * std::hypot(re, im) / static_cast<double>(samples.size() - 2 * edge);
}

// Measures everything in the signal, whatever its frequency; a pure tone of amplitude 0.5 gives
// 0.5 / sqrt(2), about 0.354. An empty vector would divide zero by zero.
double rms_middle(const std::vector<float>& samples) {
  const std::size_t edge = samples.size() / 8;
  double sum = 0.0;
  for (std::size_t i = edge; i < samples.size() - edge; ++i) {
    sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  return std::sqrt(sum / static_cast<double>(samples.size() - 2 * edge));
}

TEST(Resampler, PassesSpeechBandAndStopsWhatWouldFoldBack) {
  // The output rate of 16000 Hz can hold tones below 8000 Hz. A higher one would fold to 16000 -
  // hz, for example 9000 Hz to 7000 Hz, so those cases must come out nearly silent.
  const struct {
    std::uint32_t rate;
    double hz;
    bool passes;
  } cases[] = {
      {44100, 1000.0, true},   {48000, 1000.0, true},   {22050, 3000.0, true},
      {8000, 1000.0, true},    {11025, 440.0, true},    {16000, 1000.0, true},
      {44100, 9000.0, false},  {48000, 12000.0, false}, {96000, 8500.0, false},
      {32000, 15000.0, false}, {22050, 10000.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, tone " + std::to_string(c.hz));
    const auto out = resample(c.rate, 16000, tone(c.rate, c.hz, c.rate));  // one second
    ASSERT_EQ(out.size(), 16000U);
    if (c.passes) {
      // The tone arrives at its own frequency with its level...
      EXPECT_NEAR(amplitude_at(out, 16000, c.hz), 0.5, 0.005);
      // ...and nothing else: the whole signal is that tone.
      EXPECT_NEAR(rms_middle(out), 0.5 / std::sqrt(2.0), 0.005);
    } else {
      // At least 70 dB down, folded image included.
      EXPECT_LT(rms_middle(out), 0.5 * 3.2e-4) << "image at " << 16000.0 - c.hz;
    }
  }
}

TEST(Resampler, GivesOneOutputPerOutputPeriodOfInput) {
  // The expected count is inputs * 16000 / rate rounded up: 4 samples at 48000 Hz give ceil(1.33)
  // = 2, while 3 give exactly 1. No input gives no output.
  const struct {
    std::uint32_t rate;
    std::size_t inputs;
    std::size_t outputs;
  } cases[] = {
      {44100, 44100, 16000}, {44100, 1, 1},     {8000, 3, 6},     {48000, 4, 2},
      {48000, 3, 1},         {16000, 5, 5},     {48000, 0, 0},    {11025, 11025, 16000},
      {44100, 100, 37},  // ceil(100 * 16000 / 44100) = ceil(36.28)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.inputs));
    EXPECT_EQ(resample(c.rate, 16000, std::vector<float>(c.inputs, 0.25F)).size(), c.outputs);
  }
}

TEST(Resampler, BlockSizesDoNotChangeTheOutput) {
  const auto input = tone(44100, 1234.5, 20000);
  const auto whole = resample(44100, 16000, input);
  // Blocks of 7 leave a last block of one sample, since 20000 = 7 * 2857 + 1. The comparison is
  // exact, so even a rounding difference at a block border fails.
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE(block);
    audio::Resampler resampler(44100, 16000);
    std::vector<float> out;
    for (std::size_t i = 0; i < input.size(); i += block) {
      const std::size_t n = std::min(block, input.size() - i);
      resampler.push(std::span<const float>(input.data() + i, n), out);
    }
    resampler.finish(out);
    EXPECT_EQ(out, whole);
  }
}

}  // namespace

/*
 * Trains audio::NoiseReducer on synthetic white noise and measures what clean() does to noise,
 * tones, silence and mixtures of them. The signals come from fixed seeds and formulas, so every
 * run sees the same samples. Learning has to come first: until learn() has had enough adjoining
 * samples, ready() is false and clean() hands its input back unchanged. Results are judged by
 * power in dB, by the amplitude at one frequency, or by exact equality where nothing may change.
 */
#include "audio/noise_reducer.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kRate = 16000;

// Uniform white noise of RMS `level` from a fixed-seed generator.
std::vector<float> white_noise(std::size_t count, double level, std::uint32_t seed) {
  std::vector<float> samples(count);
  for (auto& s : samples) {
    // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits.
    seed = seed * 1664525U + 1013904223U;
    // The low bits of such a generator are its least random, so the top 24 are used: 0 to 2^24 -
    // 1, divided by 2^23 and less 1, gives -1 up to just under 1.
    const double uniform = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    // Uniform noise over -1 to 1 has an RMS of 1/sqrt(3), hence the factor; a level of 0.02 peaks
    // near 0.035.
    s = static_cast<float>(uniform * level * std::sqrt(3.0));
  }
  return samples;
}

std::vector<float> sine(std::size_t count, double hz, double amplitude) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) /
                                                         static_cast<double>(kRate)));
  }
  return samples;
}

// Mean power over [from, to) in dB, where a constant 1.0 is 0 dB; noise of RMS 0.02 gives about
// -34. `to` must be greater than `from`.
double power_db(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

// The amplitude of the `hz` component of `samples` over [from, to).
double amplitude_at(const std::vector<float>& samples, double hz, std::size_t from,
                    std::size_t to) {
  // Correlates with a cosine and a sine so that the phase does not matter, and doubles the mean
  // because a squared sine averages one half. It is exact for a pure tone over whole periods: 1600
  // to 14400 holds 800 periods of 1000 Hz.
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double phase = 2.0 * kPi * hz * static_cast<double>(i) / static_cast<double>(kRate);
    re += static_cast<double>(samples[i]) * std::cos(phase);
    im += static_cast<double>(samples[i]) * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

audio::NoiseReducer trained_on_white_noise(double level) {
  audio::NoiseReducer reducer;
  const auto noise = white_noise(2 * kRate, level, 7);
  reducer.learn(0, noise);
  return reducer;
}

TEST(NoiseReducer, TakesNoiseDownAndKeepsATone) {
  const double noise_level = 0.02;
  const auto reducer = trained_on_white_noise(noise_level);
  ASSERT_TRUE(reducer.ready());
  // Other noise of the same kind than the one learned from.
  const auto noise = white_noise(kRate, noise_level, 99);
  const auto quiet = reducer.clean(noise);
  EXPECT_LT(power_db(quiet, 0, kRate), power_db(noise, 0, kRate) - 15.0);

  // The range 1600 to 14400 used below leaves out 100 ms at each end, so edge effects do not
  // count.
  const auto tone = sine(kRate, 1000.0, 0.1);
  std::vector<float> noisy(kRate);
  for (std::size_t i = 0; i < kRate; ++i) {
    noisy[i] = tone[i] + noise[i];
  }
  const auto cleaned = reducer.clean(noisy);
  const double kept_db = 20.0 * std::log10(amplitude_at(cleaned, 1000.0, 1600, 14400) / 0.1);
  // Within 1 dB means the tone of 0.1 comes back between about 0.089 and 0.112.
  EXPECT_LT(std::abs(kept_db), 1.0);
  std::vector<float> residue(kRate);
  // What is left after taking the original tone away is remaining noise plus any damage to the
  // tone, so one limit covers both.
  for (std::size_t i = 0; i < kRate; ++i) {
    residue[i] = cleaned[i] - tone[i];
  }
  EXPECT_LT(power_db(residue, 1600, 14400), power_db(noise, 1600, 14400) - 10.0);
}

TEST(NoiseReducer, SilenceStaysSilence) {
  const auto reducer = trained_on_white_noise(0.02);
  const auto cleaned = reducer.clean(std::vector<float>(3000, 0.0F));
  ASSERT_EQ(cleaned.size(), 3000U);
  for (const float s : cleaned) {
    ASSERT_EQ(s, 0.0F);
  }
}

TEST(NoiseReducer, LeavesSamplesAloneUntilItHasHeardNoise) {
  audio::NoiseReducer reducer;
  const auto samples = sine(5000, 440.0, 0.3);
  EXPECT_FALSE(reducer.ready());
  EXPECT_EQ(reducer.clean(samples), samples);
  // Pieces that do not follow on from each other never make a frame.
  for (std::uint64_t at = 0; at < 40000; at += 1000) {
    // Forty pieces of 400 samples make a full second in all, but each is followed by a gap of 600,
    // so it is continuity that is lacking, not quantity.
    reducer.learn(at, std::vector<float>(400, 0.01F));
  }
  EXPECT_FALSE(reducer.ready());
  EXPECT_EQ(reducer.clean(samples), samples);
}

// A tone well above the noise comes back whole where frames hand over to
// each other; where it starts or is cut off abruptly, the output does not
// jump.
TEST(NoiseReducer, NoStepAtTheEdgesOrBetweenFrames) {
  const auto reducer = trained_on_white_noise(0.05);
  for (const std::size_t length : {std::size_t{700}, std::size_t{4321}}) {
    SCOPED_TRACE(length);
    const auto tone = sine(length, 523.0, 0.3);
    const auto cleaned = reducer.clean(tone);
    ASSERT_EQ(cleaned.size(), length);
    float worst_error = 0.0F;
    // The first and last 128 samples are left to the step check below. Writing `i + 128 < length`
    // avoids an unsigned subtraction that could wrap for a short length.
    for (std::size_t i = 128; i + 128 < length; ++i) {
      worst_error = std::max(worst_error, std::abs(cleaned[i] - tone[i]));
    }
    EXPECT_LT(worst_error, 0.01F);
    float steepest_in = 0.0F;
    // Starts from the first sample itself, which is the jump from the silence before it.
    float steepest_out = std::abs(cleaned[0]);
    for (std::size_t i = 1; i < length; ++i) {
      steepest_in = std::max(steepest_in, std::abs(tone[i] - tone[i - 1]));
      steepest_out = std::max(steepest_out, std::abs(cleaned[i] - cleaned[i - 1]));
    }
    // The tone's own steepest step is about 0.3 * 2 * pi * 523 / 16000 = 0.062, so the output may
    // step by about 0.068 at most.
    EXPECT_LT(steepest_out, steepest_in * 1.1F);
  }
}

TEST(NoiseReducer, LeavesSpeechFarAboveTheNoiseAsItIs) {
  const auto reducer = trained_on_white_noise(0.001);
  auto samples = sine(kRate, 700.0, 0.1);  // 37 dB above the noise
  const auto noise = white_noise(kRate, 0.001, 5);
  for (std::size_t i = 0; i < kRate; ++i) {
    samples[i] += noise[i];
  }
  // Exact equality: the faint noise in the mixture must come through untouched too.
  EXPECT_EQ(reducer.clean(samples), samples);
}

TEST(NoiseReducer, LearnsTheSameWhateverThePieces) {
  const auto noise = white_noise(kRate, 0.02, 3);
  audio::NoiseReducer whole;
  whole.learn(0, noise);
  audio::NoiseReducer pieces;
  for (std::size_t at = 0; at < noise.size(); at += 160) {
    // Each piece starts where the last one ended, so they count as one stretch. 160 divides 16000
    // evenly; a size that did not would take subspan past the end.
    pieces.learn(at, std::span<const float>(noise).subspan(at, 160));
  }
  // The probe is noise, as silence would come out as zeros whatever had been learned and could not
  // show a difference.
  const auto probe = white_noise(3000, 0.05, 11);
  EXPECT_EQ(whole.clean(probe), pieces.clean(probe));
}

}  // namespace

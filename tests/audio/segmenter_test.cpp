/*
 * Checks how a stream of 16 kHz samples is cut into speech segments, using recordings put together
 * from synthetic voice, silence and noise. The builders append voice and silence first; noise is
 * then mixed over the whole length, so its level holds in pauses and speech alike. A helper pushes
 * the recording in blocks, finishes the segmenter and returns the segments. The tests compare
 * segment edges in milliseconds, lengths in samples and, for noise reduction, the level of the
 * cleaned samples.
 */
#include "audio/segmenter.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint64_t kRate = 16000;

// A vowel-like sound: a 140 Hz pitch with falling harmonics, at `level`
// RMS-ish amplitude.
void add_voice(std::vector<float>& samples, double seconds, double level) {
  // The phase starts at zero on each call. Twelve harmonics of 140 Hz reach up to 1680 Hz, and
  // with weights 1/h a level of 0.2 gives an RMS near 0.088.
  const auto count = static_cast<std::size_t>(seconds * kRate);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double value = 0.0;
    for (int h = 1; h <= 12; ++h) {
      value += std::sin(2.0 * kPi * 140.0 * h * t) / h;
    }
    samples.push_back(static_cast<float>(level * value / 2.0));
  }
}

void add_silence(std::vector<float>& samples, double seconds) {
  samples.resize(samples.size() + static_cast<std::size_t>(seconds * kRate), 0.0F);
}

// Pink noise (Paul Kellet's economy filter over a fixed-seed generator) of
// RMS `level`, added to what is there.
void add_pink_noise(std::vector<float>& samples, double level) {
  std::uint32_t state = 12345;
  double b0 = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  // The noise is generated in full before it is mixed in, because the scale depends on its total
  // power.
  std::vector<double> noise(samples.size());
  double power = 0.0;
  for (auto& n : noise) {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The fixed start value
    // makes each run produce the same noise.
    state = state * 1664525U + 1013904223U;
    // The upper 24 bits lie in 0 to 16777215; dividing by 8388608 and subtracting 1 maps them to
    // -1 up to just below 1.
    const double white = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    b0 = 0.99765 * b0 + white * 0.0990460;
    b1 = 0.96300 * b1 + white * 0.2965164;
    b2 = 0.57000 * b2 + white * 1.0526913;
    n = b0 + b1 + b2 + white * 0.1848;
    power += n * n;
  }
  const double scale = level / std::sqrt(power / static_cast<double>(noise.size()));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] += static_cast<float>(noise[i] * scale);
  }
}

// Takes seconds and covers the half-open range between them; to_s must be greater than from_s, or
// the mean has no samples to divide by.
double rms(const std::vector<float>& samples, double from_s, double to_s) {
  double sum = 0.0;
  const auto a = static_cast<std::size_t>(from_s * kRate);
  const auto b = static_cast<std::size_t>(to_s * kRate);
  for (std::size_t i = a; i < b; ++i) {
    sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  return std::sqrt(sum / static_cast<double>(b - a));
}

std::vector<audio::SpeechSegment> segment(const std::vector<float>& samples,
                                                std::size_t block = 1000,
                                                audio::SegmenterOptions options = {}) {
  audio::Segmenter segmenter(options);
  std::vector<audio::SpeechSegment> out;
  // The block must be at least 1, or the loop would not advance. The last block is cut to what
  // remains.
  for (std::size_t i = 0; i < samples.size(); i += block) {
    segmenter.push(
        std::span<const float>(samples.data() + i, std::min(block, samples.size() - i)), out);
  }
  segmenter.finish(out);
  return out;
}

std::string spans(const std::vector<audio::SpeechSegment>& segments) {
  std::string text;
  for (const auto& s : segments) {
    // Times are whole milliseconds, rounded down: samples 16000 to 32000 read "1000-2000 ". No
    // segments give an empty string.
    text += std::to_string(s.start_sample * 1000 / kRate) + "-" +
            std::to_string((s.start_sample + s.samples.size()) * 1000 / kRate) + " ";
  }
  return text;
}

// Speech at 1-2 s and 3-4.5 s of a 6 s recording: the segments must hold
// it with some margin and end within the pause.
void expect_two_utterances(const std::vector<audio::SpeechSegment>& found) {
  // A failed ASSERT leaves this helper before the indexing below, but the calling test goes on.
  ASSERT_EQ(found.size(), 2U) << spans(found);
  // For the first utterance the start must fall in 600 to 950 ms and the end in 2050 to 2600 ms.
  // The values are unsigned, so an edge below 400 would wrap in the subtraction.
  const std::uint64_t edges[2][2] = {{1000, 2000}, {3000, 4500}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(spans(found));
    const std::uint64_t start = found[i].start_sample * 1000 / kRate;
    const std::uint64_t end = (found[i].start_sample + found[i].samples.size()) * 1000 / kRate;
    EXPECT_LE(start, edges[i][0] - 50);
    EXPECT_GE(start, edges[i][0] - 400);
    EXPECT_GE(end, edges[i][1] + 50);
    EXPECT_LE(end, edges[i][1] + 600);
  }
}

std::vector<float> two_utterances() {
  std::vector<float> samples;
  add_silence(samples, 1.0);
  add_voice(samples, 1.0, 0.2);
  add_silence(samples, 1.0);
  add_voice(samples, 1.5, 0.2);
  add_silence(samples, 1.5);
  return samples;
}

TEST(Segmenter, CutsAtPauses) {
  auto samples = two_utterances();
  add_pink_noise(samples, 0.0005);  // a quiet room
  expect_two_utterances(segment(samples));
  expect_two_utterances(segment(samples, 1));
}

TEST(Segmenter, HoldsUpInPinkNoiseFifteenDecibelsDown) {
  auto samples = two_utterances();
  const double speech = rms(samples, 1.0, 2.0);
  // The factor is 10^(-0.75), about 0.178. The speech level has to be measured before this call,
  // since the noise is added to the same samples.
  add_pink_noise(samples, speech * std::pow(10.0, -15.0 / 20.0));
  expect_two_utterances(segment(samples));
}

// The level is relative to one step of the 16-bit scale. Silence gives minus infinity, which still
// compares as lower than any finite level.
double rms_db(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

// The noise heard between segments is taken out of the next ones, the same
// whatever the blocks the stream comes in.
TEST(Segmenter, CleansSegmentsOfTheNoiseHeardBetweenThem) {
  auto samples = two_utterances();
  const double speech = rms(samples, 1.0, 2.0);
  add_pink_noise(samples, speech * std::pow(10.0, -15.0 / 20.0));
  audio::SegmenterOptions cleaning;
  cleaning.reduce_noise = true;
  const auto plain = segment(samples);
  const auto cleaned = segment(samples, 1000, cleaning);
  expect_two_utterances(cleaned);
  // Cleaning may change the samples but not the cuts, so both runs must report the same spans.
  ASSERT_EQ(spans(cleaned), spans(plain));
  // The first 800 samples are 50 ms, the least margin the edge check above accepts before speech.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The padding before the speech holds noise alone.
    EXPECT_LT(rms_db(cleaned[i].samples, 0, 800), rms_db(plain[i].samples, 0, 800) - 10.0);
  }
  const auto sample_by_sample = segment(samples, 1, cleaning);
  ASSERT_EQ(sample_by_sample.size(), cleaned.size());
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    EXPECT_EQ(sample_by_sample[i].samples, cleaned[i].samples);
  }
}

// The noise runs from the first sample at a constant level, so loudness alone must not count as
// speech.
TEST(Segmenter, FindsNothingInSteadyNoise) {
  std::vector<float> samples;
  add_silence(samples, 5.0);
  add_pink_noise(samples, 0.05);
  EXPECT_EQ(spans(segment(samples)), "");
}

TEST(Segmenter, CutsLongSpeechIntoBoundedContiguousSegments) {
  std::vector<float> samples;
  add_silence(samples, 0.5);
  add_voice(samples, 45.0, 0.2);
  add_silence(samples, 1.0);
  add_pink_noise(samples, 0.0005);
  const auto found = segment(samples);
  ASSERT_GE(found.size(), 3U) << spans(found);
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(spans(found));
    // The limit is 20 s plus 10 ms, or 320160 samples, so 45 s of speech needs at least three
    // segments.
    EXPECT_LE(found[i].samples.size(), 20 * kRate + kRate / 100);
    if (i + 1 < found.size()) {
      EXPECT_EQ(found[i].start_sample + found[i].samples.size(), found[i + 1].start_sample);
    }
  }
  // The voice ends at 0.5 + 45 = 45.5 s; together with the contiguity check this shows that the
  // tail of the speech is kept.
  EXPECT_GE(found.back().start_sample + found.back().samples.size(), 45 * kRate + kRate / 2)
      << spans(found);
}

}  // namespace

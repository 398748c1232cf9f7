#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diarizer/diarizer.hpp"
#include "diarizer/wav_test_files.hpp"

namespace {

using diarizer::SpeakerTurn;

// At 2048 Hz a window holds 3072 samples and the pitch of a window with z
// crossings is z / 3 Hz, exactly when z is a multiple of 3.
constexpr std::uint32_t kRate = 2048;
constexpr std::size_t kWindow = 3072;

// A square wave of ±amplitude that starts positive and changes sign every
// `half_period` samples.
std::vector<float> square_wave(std::size_t count, float amplitude,
                               std::size_t half_period) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = (i / half_period) % 2 == 0 ? amplitude : -amplitude;
  }
  return out;
}

// One window of `length` samples with exactly `crossings` sign changes, all at
// its start, every sample ±amplitude.
std::vector<float> window_with(std::size_t crossings, float amplitude = 0.5F,
                               std::size_t length = kWindow) {
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = std::min(i, crossings) % 2 == 0 ? amplitude : -amplitude;
  }
  return out;
}

std::vector<float> windows(std::initializer_list<std::size_t> crossings) {
  std::vector<float> out;
  for (const auto z : crossings) {
    const auto w = window_with(z);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

void expect_turns(const std::vector<SpeakerTurn>& got,
                  const std::vector<SpeakerTurn>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].speaker, want[i].speaker);
    EXPECT_EQ(got[i].start_ms, want[i].start_ms);
    EXPECT_EQ(got[i].end_ms, want[i].end_ms);
    EXPECT_EQ(got[i].pitch_hz, want[i].pitch_hz);
    EXPECT_EQ(got[i].rms, want[i].rms);
  }
}

TEST(Diarize, TwoSquareWavesGiveTheDocumentedTimeline) {
  auto samples = square_wave(24000, 0.5F, 40);
  const auto second = square_wave(24000, 0.25F, 20);
  samples.insert(samples.end(), second.begin(), second.end());
  const auto turns = diarizer::diarize(16000, samples);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].rms, 0.25F);  // the window where the change was found
  EXPECT_EQ(turns[1].rms, 0.15F);
  EXPECT_EQ(
      diarizer::render_timeline(turns),
      "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n"
      "=================================================================\n"
      "[00:00 - 00:01] Speaker 1    | Pitch: 199.7 Hz | RMS: 0.250\n"
      "[00:01 - 00:03] Speaker 2    | Pitch: 399.7 Hz | RMS: 0.150\n"
      "=================================================================\n");
}

TEST(Diarize, TurnRules) {
  const struct {
    const char* name;
    std::uint32_t rate;
    std::vector<float> samples;
    std::vector<SpeakerTurn> want;
  } cases[] = {
      {"no samples", 16000, {}, {}},
      {"silence is one turn without pitch",
       16000,
       std::vector<float>(48000, 0.0F),
       {{"Speaker 1", 0, 3000, 0.0F, 0.15F}}},
      {"a steady tone is one turn",
       kRate,
       windows({300, 300, 300, 300}),
       {{"Speaker 1", 0, 6000, 100.0F, 0.15F}}},
      {"a jump of exactly 0.28 starts no turn",
       kRate,
       windows({300, 384}),
       {{"Speaker 1", 0, 3000, 128.0F, 0.15F}}},
      {"a jump just above 0.28 does",
       kRate,
       windows({300, 387}),
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 3000, 129.0F, 0.15F}}},
      {"5 Hz to 7 Hz is measured against 10 Hz",
       kRate,
       windows({15, 21}),
       {{"Speaker 1", 0, 3000, 7.0F, 0.15F}}},
      {"5 Hz to 8 Hz is a jump of 0.3",
       kRate,
       windows({15, 24}),
       {{"Speaker 1", 0, 1500, 5.0F, 0.5F},
        {"Speaker 2", 1500, 3000, 8.0F, 0.15F}}},
      {"the window after one without pitch is not tested",
       kRate,
       windows({300, 0, 300}),
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 4500, 100.0F, 0.15F}}},
      {"speakers alternate, never compared with earlier turns",
       kRate,
       windows({300, 600, 300}),
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 3000, 200.0F, 0.5F},
        {"Speaker 1", 3000, 4500, 100.0F, 0.15F}}},
      // The last window is short: 3 crossings in 1536 samples.
      {"a short last window",
       kRate,
       [] {
         auto s = windows({300});
         const auto tail = window_with(3, 0.5F, 1536);
         s.insert(s.end(), tail.begin(), tail.end());
         return s;
       }(),
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 2250, 2.0F, 0.15F}}},
      {"shorter than a millisecond", 16000, square_wave(15, 0.5F, 2), {}},
      {"interleaved stereo doubles the times",
       16000,
       std::vector<float>(96000, 0.0F),
       {{"Speaker 1", 0, 6000, 0.0F, 0.15F}}},
      {"a sample rate of 0", 0, square_wave(100, 0.5F, 2), {}},
      // Windows of one sample never cross anything.
      {"a sample rate of 1",
       1,
       square_wave(5, 0.5F, 1),
       {{"Speaker 1", 0, 5000, 0.0F, 0.15F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_turns(diarizer::diarize(c.rate, c.samples), c.want);
  }
}

// More windows than the clustering measures side by side: every turn must
// carry the level of exactly its own change window, and each level must be
// the window's sum of squares added in plain sample order. Every sample has
// its own random magnitude, so a sum added in any other order (or a sample
// taken from the wrong window) would show in the last bits.
TEST(Diarize, EachTurnCarriesTheSequentialLevelOfItsChangeWindow) {
  constexpr std::size_t kCount = 21;
  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> magnitude(0.001F, 1.0F);
  std::vector<float> samples;
  std::vector<float> want_rms;
  for (std::size_t k = 0; k < kCount; ++k) {
    auto w = window_with(k % 2 == 0 ? 300 : 600);
    float energy = 0.0F;
    for (float& v : w) {
      v = std::copysign(magnitude(random), v);
      energy += v * v;
    }
    want_rms.push_back(std::sqrt(energy / static_cast<float>(kWindow)));
    samples.insert(samples.end(), w.begin(), w.end());
  }
  const auto check = [&](const std::vector<SpeakerTurn>& turns) {
    ASSERT_EQ(turns.size(), kCount);
    for (std::size_t k = 0; k + 1 < kCount; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(turns[k].speaker, k % 2 == 0 ? "Speaker 1" : "Speaker 2");
      EXPECT_EQ(turns[k].start_ms, 1500 * k);
      EXPECT_EQ(turns[k].end_ms, 1500 * (k + 1));
      EXPECT_EQ(turns[k].pitch_hz, k % 2 == 0 ? 100.0F : 200.0F);
      EXPECT_EQ(turns[k].rms, want_rms[k + 1]);
    }
    EXPECT_EQ(turns.back().rms, 0.15F);
  };
  {
    SCOPED_TRACE("whole sequence");
    check(diarizer::diarize(kRate, samples));
  }
  const std::string file = wav_test::float_file(kRate, 1, samples);
  for (const unsigned threads : {1U, 2U}) {
    SCOPED_TRACE(threads);
    const auto turns = diarizer::diarize_wav_from_memory(file, {.threads = threads});
    ASSERT_TRUE(turns) << turns.error().message;
    check(*turns);
  }
}

// Zeros the reader counts instead of storing must cluster exactly like zeros
// that are stored.
TEST(Diarize, CountedTrailingZerosActLikeStoredOnes) {
  const struct {
    const char* name;
    std::vector<float> samples;
    std::uint64_t zeros;
  } cases[] = {
      {"only zeros", {}, 10 * kWindow + 17},
      {"tail inside the last window, after a negative sample",
       window_with(301, 0.5F, 2000), 500},
      {"tail after a positive sample", window_with(300, 0.5F, 2000), 500},
      {"tail of many windows after a tone", windows({300, 600}), 5 * kWindow},
      {"tail starting on a window boundary after a negative sample",
       window_with(3), 3 * kWindow},
      {"tail after a low pitch", window_with(6), 2 * kWindow + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> stored = c.samples;
    stored.resize(stored.size() + c.zeros, 0.0F);
    const auto want = diarizer::diarize(kRate, stored);
    expect_turns(diarizer::diarize(kRate, c.samples, c.zeros), want);
  }
}

TEST(RenderTimeline, LaysOutEachTurn) {
  const std::string head =
      "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n"
      "=================================================================\n";
  const std::string rule =
      "=================================================================\n";
  EXPECT_EQ(diarizer::render_timeline({}), head + rule);

  const struct {
    SpeakerTurn turn;
    const char* line;
  } cases[] = {
      {{"Speaker 1", 0, 1500, 0.0F, 0.15F},
       "[00:00 - 00:01] Speaker 1    | Pitch:   0.0 Hz | RMS: 0.150\n"},
      {{"Speaker 2", 59999, 6000000, 12345.67F, 2.0F},
       "[00:59 - 100:00] Speaker 2    | Pitch: 12345.7 Hz | RMS: 2.000\n"},
      // The exact values are 99.9499969... and 0.000500000024...: rounding
      // a shorter decimal form instead would give 100.0 and 0.000.
      {{"Speaker 1", 61000, 3599999, 99.95F, 0.0005F},
       "[01:01 - 59:59] Speaker 1    | Pitch:  99.9 Hz | RMS: 0.001\n"},
      {{"Speaker 2", 0, 0, 7.04F, 0.1235F},
       "[00:00 - 00:00] Speaker 2    | Pitch:   7.0 Hz | RMS: 0.123\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(diarizer::render_timeline({c.turn}), head + c.line + rule);
  }
}

}  // namespace

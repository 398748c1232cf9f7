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

// Square waves of ±0.5 then ±0.25, 1.5 s each at 16 kHz.
std::vector<float> two_tones() {
  auto samples = square_wave(24000, 0.5F, 40);
  const auto second = square_wave(24000, 0.25F, 20);
  samples.insert(samples.end(), second.begin(), second.end());
  return samples;
}

TEST(Diarize, TwoSquareWavesGiveTheDocumentedTimeline) {
  const auto turns = diarizer::diarize(16000, 1, two_tones());
  ASSERT_EQ(turns.size(), 2u);
  // Each turn's level is that of its own samples, the last turn's too.
  EXPECT_EQ(turns[0].rms, 0.5F);
  EXPECT_EQ(turns[1].rms, 0.25F);
  EXPECT_EQ(
      diarizer::render_timeline(turns),
      "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n"
      "=================================================================\n"
      "[00:00 - 00:01] Speaker 1    | Pitch: 199.7 Hz | RMS: 0.500\n"
      "[00:01 - 00:03] Speaker 2    | Pitch: 399.7 Hz | RMS: 0.250\n"
      "=================================================================\n");
}

// Each frame's channels are mixed to their mean before the windows are cut,
// on the whole-file path and on every way of streaming: copies of one
// recording with more channels give its turn times, never times past its
// end.
TEST(Diarize, MixesTheChannelsOfEachFrame) {
  const std::vector<float> mono = two_tones();
  const auto spread = [&mono](std::size_t channels, auto channel_value) {
    std::vector<float> out;
    for (const float v : mono) {
      for (std::size_t c = 0; c < channels; ++c) {
        out.push_back(channel_value(v, c));
      }
    }
    return out;
  };
  const auto same = [](float v, std::size_t) { return v; };
  const std::vector<SpeakerTurn> two_turns = diarizer::diarize(16000, 1, mono);
  ASSERT_EQ(two_turns.size(), 2u);
  auto halved = two_turns;
  for (SpeakerTurn& turn : halved) {
    turn.rms /= 2.0F;
  }
  const struct {
    const char* name;
    std::uint16_t channels;
    std::vector<float> samples;
    std::vector<SpeakerTurn> want;
  } cases[] = {
      {"stereo copy", 2, spread(2, same), two_turns},
      {"6-channel copy", 6, spread(6, same), two_turns},
      {"one loud channel of two halves the level", 2,
       spread(2, [](float v, std::size_t c) { return c == 0 ? v : 0.0F; }),
       halved},
      {"opposite channels cancel out", 2,
       spread(2, [](float v, std::size_t c) { return c == 0 ? v : -v; }),
       {{"Speaker 1", 0, 3000, 0.0F, 0.0F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_turns(diarizer::diarize(16000, c.channels, c.samples), c.want);
    // 16-bit and float files: the integer and the float ways of decoding.
    std::vector<std::int16_t> integers;
    for (const float v : c.samples) {
      integers.push_back(static_cast<std::int16_t>(v * 32768.0F));
    }
    for (const std::string& file :
         {wav_test::float_file(16000, c.channels, c.samples),
          wav_test::pcm16_file(16000, c.channels, integers)}) {
      const auto wav = diarizer::read_wav_samples_from_memory(file);
      ASSERT_TRUE(wav) << wav.error().message;
      expect_turns(diarizer::diarize(*wav), c.want);
      const diarizer::StreamOptions splits[] = {
          {}, {.threads = 1}, {.threads = 2, .batch_bytes = 1}, {.max_batch_bytes = 0},
          {.positional_reads = false}};
      for (const auto& options : splits) {
        const auto streamed = diarizer::diarize_wav_from_memory(file, options);
        ASSERT_TRUE(streamed) << streamed.error().message;
        expect_turns(*streamed, c.want);
      }
    }
  }
}

// A frame that the stored samples end inside is completed with zeros.
TEST(Diarize, CompletesAFrameCutShort) {
  // Three stereo frames stored in five samples, and one more frame declared.
  const std::vector<float> samples = {0.5F, 0.5F, -0.5F, -0.5F, 0.5F};
  const std::vector<float> mixed = {0.5F, -0.5F, 0.25F, 0.0F};
  expect_turns(diarizer::diarize(4, 2, samples, 3),
               diarizer::diarize(4, 1, mixed));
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
       {{"Speaker 1", 0, 3000, 0.0F, 0.0F}}},
      {"a steady tone is one turn",
       kRate,
       windows({300, 300, 300, 300}),
       {{"Speaker 1", 0, 6000, 100.0F, 0.5F}}},
      {"a jump of exactly 0.28 starts no turn",
       kRate,
       windows({300, 384}),
       {{"Speaker 1", 0, 3000, 128.0F, 0.5F}}},
      {"a jump just above 0.28 does",
       kRate,
       windows({300, 387}),
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 3000, 129.0F, 0.5F}}},
      {"5 Hz to 7 Hz is measured against 10 Hz",
       kRate,
       windows({15, 21}),
       {{"Speaker 1", 0, 3000, 7.0F, 0.5F}}},
      {"5 Hz to 8 Hz is a jump of 0.3",
       kRate,
       windows({15, 24}),
       {{"Speaker 1", 0, 1500, 5.0F, 0.5F},
        {"Speaker 2", 1500, 3000, 8.0F, 0.5F}}},
      {"the window after one without pitch is not tested",
       kRate,
       windows({300, 0, 300}),
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 4500, 100.0F, 0.5F}}},
      {"speakers alternate, never compared with earlier turns",
       kRate,
       windows({300, 600, 300}),
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 3000, 200.0F, 0.5F},
        {"Speaker 1", 3000, 4500, 100.0F, 0.5F}}},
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
        {"Speaker 2", 1500, 2250, 2.0F, 0.5F}}},
      {"shorter than a millisecond", 16000, square_wave(15, 0.5F, 2), {}},
      {"a sample rate of 0", 0, square_wave(100, 0.5F, 2), {}},
      // Windows of one sample never cross anything.
      {"a sample rate of 1",
       1,
       square_wave(5, 0.5F, 1),
       {{"Speaker 1", 0, 5000, 0.0F, 0.5F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_turns(diarizer::diarize(c.rate, 1, c.samples), c.want);
  }
}

// More windows than the clustering measures side by side, in turns of one to
// three windows: every turn must carry the level of exactly its own samples,
// each window's squares added in sample order in double precision and the
// windows' sums in window order. Every sample has its own random magnitude,
// so a sample taken from the wrong window or turn would show.
TEST(Diarize, EachTurnCarriesTheLevelOfItsOwnSamples) {
  constexpr std::size_t kTurns = 13;
  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> magnitude(0.001F, 1.0F);
  std::vector<float> samples;
  std::vector<float> want_rms;
  std::vector<std::uint64_t> want_end_ms;
  for (std::size_t k = 0; k < kTurns; ++k) {
    const std::size_t windows_in_turn = 1 + k % 3;
    double energy = 0.0;
    for (std::size_t i = 0; i < windows_in_turn; ++i) {
      auto w = window_with(k % 2 == 0 ? 300 : 600);
      double window_energy = 0.0;
      for (float& v : w) {
        v = std::copysign(magnitude(random), v);
        window_energy += static_cast<double>(v) * static_cast<double>(v);
      }
      energy += window_energy;
      samples.insert(samples.end(), w.begin(), w.end());
    }
    want_rms.push_back(static_cast<float>(std::sqrt(
        energy / static_cast<double>(windows_in_turn * kWindow))));
    want_end_ms.push_back(samples.size() / kWindow * 1500);
  }
  const auto check = [&](const std::vector<SpeakerTurn>& turns) {
    ASSERT_EQ(turns.size(), kTurns);
    for (std::size_t k = 0; k < kTurns; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(turns[k].speaker, k % 2 == 0 ? "Speaker 1" : "Speaker 2");
      EXPECT_EQ(turns[k].start_ms, k == 0 ? 0 : want_end_ms[k - 1]);
      EXPECT_EQ(turns[k].end_ms, want_end_ms[k]);
      EXPECT_EQ(turns[k].pitch_hz, k % 2 == 0 ? 100.0F : 200.0F);
      EXPECT_EQ(turns[k].rms, want_rms[k]);
    }
  };
  {
    SCOPED_TRACE("whole sequence");
    check(diarizer::diarize(kRate, 1, samples));
  }
  const std::string file = wav_test::float_file(kRate, 1, samples);
  for (const unsigned threads : {1U, 2U}) {
    SCOPED_TRACE(threads);
    const auto turns = diarizer::diarize_wav_from_memory(file, {.threads = threads});
    ASSERT_TRUE(turns) << turns.error().message;
    check(*turns);
  }
}

// The last turn's level counts every frame up to the end, silent windows and
// zeros the reader counts instead of storing included.
TEST(Diarize, LevelsCountEveryFrameOfTheTurn) {
  const struct {
    const char* name;
    std::vector<float> samples;
    std::uint64_t zeros;
    std::vector<SpeakerTurn> want;
  } cases[] = {
      // A window of ±0.5 then one of silence: the last turn is silent.
      {"silence after a change", windows({300, 300}), 2 * kWindow,
       {{"Speaker 1", 0, 3000, 100.0F, 0.5F},
        {"Speaker 2", 3000, 6000, 0.0F, 0.0F}}},
      // Half the last turn is ±0.5, half zeros counted by the reader.
      {"trailing zeros in the last turn",
       [] {
         auto s = windows({300});
         const auto half = window_with(600, 0.5F, kWindow / 2);
         s.insert(s.end(), half.begin(), half.end());
         return s;
       }(),
       kWindow / 2,
       {{"Speaker 1", 0, 1500, 100.0F, 0.5F},
        {"Speaker 2", 1500, 3000, 200.0F,
         static_cast<float>(std::sqrt(0.125))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_turns(diarizer::diarize(kRate, 1, c.samples, c.zeros), c.want);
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
    const auto want = diarizer::diarize(kRate, 1, stored);
    expect_turns(diarizer::diarize(kRate, 1, c.samples, c.zeros), want);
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

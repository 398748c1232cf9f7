// Diarization by voice of a recording longer than the clustering takes in
// at once: the speakers found must not multiply with the length.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diarizer/diarizer.hpp"
#include "diarizer/wav_test_files.hpp"

namespace {

constexpr double kRate = 16000.0;
constexpr double kPi = 3.14159265358979323846;

struct Voice {
  double pitch_hz;
  double tract;  // formant scale: a shorter vocal tract has higher formants
  double tilt;   // 0 to 1: how much the glottal pulses are smoothed
};

// A crude source-filter talker: pulses at the voice's pitch through three
// formant resonators, vowels drawn at random, faint fricatives between
// them. Enough for a voice's cepstrum and pitch to stay its own.
class Talker {
 public:
  explicit Talker(std::uint32_t seed) : random_(seed) {}

  double uniform(double low, double high) {
    return low + (high - low) * static_cast<double>(random_() >> 8) / 16777216.0;
  }

  // Appends about `seconds` of speech by `voice`.
  void speak(const Voice& voice, double seconds, std::vector<double>& out) {
    static constexpr std::array<std::array<double, 3>, 6> kVowels = {{{730, 1090, 2440},
                                                                       {270, 2290, 3010},
                                                                       {530, 1840, 2480},
                                                                       {570, 840, 2410},
                                                                       {300, 870, 2240},
                                                                       {660, 1720, 2410}}};
    const std::size_t end = out.size() + static_cast<std::size_t>(seconds * kRate);
    double phase = 0.0;
    double source = 0.0;
    while (out.size() < end) {
      const auto noise = static_cast<std::size_t>(uniform(0.02, 0.07) * kRate);
      double previous = 0.0;
      for (std::size_t i = 0; i < noise; ++i) {
        const double white = uniform(-1.0, 1.0);
        out.push_back(0.0005 * (white - previous));
        previous = white;
      }
      const auto& vowel = kVowels[random_() % kVowels.size()];
      std::array<Resonator, 3> filters;
      for (std::size_t f = 0; f < filters.size(); ++f) {
        filters[f].set(vowel[f] * voice.tract * uniform(0.95, 1.05),
                       60.0 + 40.0 * static_cast<double>(f));
      }
      const auto length = static_cast<std::size_t>(uniform(0.08, 0.25) * kRate);
      const double pitch = voice.pitch_hz * uniform(0.9, 1.1);
      for (std::size_t i = 0; i < length; ++i) {
        const double position = static_cast<double>(i) / static_cast<double>(length);
        phase += pitch * (1.0 - 0.1 * position) / kRate;
        double x = 0.02 * uniform(-1.0, 1.0);
        if (phase >= 1.0) {
          phase -= 1.0;
          x += 1.0;
        }
        source = voice.tilt * source + (1.0 - voice.tilt) * x;
        x = source;
        for (auto& filter : filters) {
          x = filter.step(x);
        }
        out.push_back(std::sin(kPi * position) * x);
      }
    }
  }

 private:
  struct Resonator {
    double a1 = 0.0;
    double a2 = 0.0;
    double gain = 1.0;
    double y1 = 0.0;
    double y2 = 0.0;
    void set(double hz, double bandwidth) {
      const double r = std::exp(-kPi * bandwidth / kRate);
      a1 = 2.0 * r * std::cos(2.0 * kPi * hz / kRate);
      a2 = -r * r;
      gain = 1.0 - r * r;
    }
    double step(double x) {
      const double y = gain * x + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  std::mt19937 random_;
};

struct Turn {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::size_t voice = 0;
};

// A round of sixty turns of three voices (about 3.5 minutes) said six times
// over, as a recording of a long meeting goes back to the same voices: more
// stretches than the clustering compares all with all at once, and every
// group of them holds the same voices again. Three voices in one round,
// three in six.
TEST(DiarizeVoices, KeepsTheSpeakerCountOverALongRecording) {
  const std::array<Voice, 3> voices = {{{110, 0.9, 0.0}, {210, 1.2, 0.6}, {150, 1.05, 0.85}}};
  Talker talker(13);
  std::vector<double> round;
  std::vector<Turn> round_turns;
  for (std::size_t i = 0; i < 60; ++i) {
    round.insert(round.end(), static_cast<std::size_t>(talker.uniform(0.6, 1.0) * kRate), 0.0);
    const std::size_t start = round.size();
    talker.speak(voices[i % voices.size()], talker.uniform(1.5, 4.0), round);
    round_turns.push_back({start * 1000 / 16000, round.size() * 1000 / 16000, i % voices.size()});
  }
  round.insert(round.end(), static_cast<std::size_t>(kRate), 0.0);
  double peak = 0.0;
  for (const double value : round) {
    peak = std::max(peak, std::fabs(value));
  }
  constexpr std::size_t kRounds = 6;
  std::vector<std::int16_t> samples;
  std::vector<Turn> turns;
  for (std::size_t r = 0; r < kRounds; ++r) {
    const std::uint64_t offset_ms = samples.size() * 1000 / 16000;
    for (const double value : round) {
      samples.push_back(static_cast<std::int16_t>(std::lround(value / peak * 0.7 * 32767.0)));
    }
    for (const Turn& turn : round_turns) {
      turns.push_back({turn.start_ms + offset_ms, turn.end_ms + offset_ms, turn.voice});
    }
  }
  const std::size_t round_length = samples.size() / kRounds;
  const auto once = diarizer::diarize_voices_from_memory(wav_test::pcm16_file(
      16000, 1, std::vector<std::int16_t>(samples.begin(), samples.begin() + round_length)));
  ASSERT_TRUE(once) << once.error().message;
  EXPECT_EQ(once->speakers, 3U);
  const auto found =
      diarizer::diarize_voices_from_memory(wav_test::pcm16_file(16000, 1, samples));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->speakers, 3U);
  // Each voice is one speaker throughout: the speaker heard in the middle
  // of a turn is the one most often heard for its voice.
  std::vector<std::string> heard;
  for (const Turn& turn : turns) {
    const std::uint64_t middle = (turn.start_ms + turn.end_ms) / 2;
    std::string speaker;
    for (const auto& span : found->turns) {
      if (span.start_ms <= middle && middle < span.end_ms) {
        speaker = span.speaker;
      }
    }
    heard.push_back(speaker);
  }
  std::array<std::map<std::string, std::size_t>, 3> votes;
  for (std::size_t t = 0; t < turns.size(); ++t) {
    ++votes[turns[t].voice][heard[t]];
  }
  std::size_t agreeing = 0;
  std::vector<std::string> chosen;
  for (const auto& counts : votes) {
    const auto best = std::max_element(
        counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    agreeing += best->second;
    chosen.push_back(best->first);
  }
  EXPECT_GE(agreeing * 100, turns.size() * 98);
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(std::unique(chosen.begin(), chosen.end()), chosen.end()) << "two voices, one speaker";
}

}  // namespace

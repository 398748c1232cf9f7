// Diarization by voice, scored as diarization is scored: the error rate
// against the true turns, with a collar of 0.25 s around each true boundary.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diarizer/diarizer.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

struct Span {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string speaker;
};

// Onset and duration in seconds of each SPEAKER line.
std::vector<Span> parse_rttm(const std::string& text) {
  std::vector<Span> spans;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string type, file, channel, ortho, stype, name;
    double onset = 0.0;
    double duration = 0.0;
    fields >> type >> file >> channel >> onset >> duration >> ortho >> stype >> name;
    if (type == "SPEAKER") {
      const auto start = static_cast<std::uint64_t>(std::llround(onset * 1000.0));
      spans.push_back({start, start + static_cast<std::uint64_t>(std::llround(duration * 1000.0)),
                       name});
    }
  }
  return spans;
}

std::vector<Span> spans_of(const std::vector<diarizer::SpeakerTurn>& turns) {
  std::vector<Span> spans;
  for (const auto& turn : turns) {
    spans.push_back({turn.start_ms, turn.end_ms, turn.speaker});
  }
  return spans;
}

// The diarization error rate in percent, millisecond by millisecond, as NIST
// md-eval computes it: from the first to the last reference millisecond, less
// `collar_ms` on each side of every reference boundary; missed, false and
// confused speaker time over the reference speaker time, under the mapping of
// hypothesis speakers to reference speakers that overlaps most. Checked
// against md-eval 22 (Debian sctk) once: the pair in ScorerAgreesWithMdEval.
double diarization_error(const std::vector<Span>& reference, const std::vector<Span>& hypothesis,
                         std::uint64_t collar_ms) {
  std::map<std::string, std::size_t> ref_ids;
  std::map<std::string, std::size_t> hyp_ids;
  for (const auto& s : reference) {
    ref_ids.emplace(s.speaker, ref_ids.size());
  }
  for (const auto& s : hypothesis) {
    hyp_ids.emplace(s.speaker, hyp_ids.size());
  }
  std::uint64_t first = UINT64_MAX;
  std::uint64_t last = 0;
  for (const auto& s : reference) {
    first = std::min(first, s.start_ms);
    last = std::max(last, s.end_ms);
  }
  if (reference.empty()) {
    return 0.0;
  }
  const std::size_t length = last - first;
  std::vector<bool> scored(length, true);
  for (const auto& s : reference) {
    for (const std::uint64_t edge : {s.start_ms, s.end_ms}) {
      const std::uint64_t from = edge > first + collar_ms ? edge - collar_ms - first : 0;
      const std::uint64_t to = std::min<std::uint64_t>(length, edge + collar_ms - first);
      for (std::uint64_t t = from; t < to; ++t) {
        scored[t] = false;
      }
    }
  }
  const auto activity = [&](const std::vector<Span>& spans,
                            const std::map<std::string, std::size_t>& ids) {
    std::vector<std::vector<bool>> active(ids.size(), std::vector<bool>(length, false));
    for (const auto& s : spans) {
      for (std::uint64_t t = std::max(s.start_ms, first); t < std::min(s.end_ms, last); ++t) {
        active[ids.at(s.speaker)][t - first] = true;
      }
    }
    return active;
  };
  const auto ref = activity(reference, ref_ids);
  const auto hyp = activity(hypothesis, hyp_ids);
  // Overlap of each pair, then the best one-to-one mapping by trying every
  // order of the hypothesis speakers (a handful at most here).
  const std::size_t n = std::max(ref.size(), hyp.size());
  std::vector<std::vector<double>> overlap(n, std::vector<double>(n, 0.0));
  for (std::size_t r = 0; r < ref.size(); ++r) {
    for (std::size_t h = 0; h < hyp.size(); ++h) {
      for (std::size_t t = 0; t < length; ++t) {
        overlap[r][h] += scored[t] && ref[r][t] && hyp[h][t] ? 1.0 : 0.0;
      }
    }
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
  }
  double correct = 0.0;
  do {
    double sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      sum += overlap[r][order[r]];
    }
    correct = std::max(correct, sum);
  } while (std::next_permutation(order.begin(), order.end()));
  double total = 0.0;
  double errors = 0.0;
  for (std::size_t t = 0; t < length; ++t) {
    if (!scored[t]) {
      continue;
    }
    std::size_t refs = 0;
    std::size_t hyps = 0;
    for (const auto& a : ref) {
      refs += a[t] ? 1 : 0;
    }
    for (const auto& a : hyp) {
      hyps += a[t] ? 1 : 0;
    }
    total += static_cast<double>(refs);
    errors += static_cast<double>(std::max(refs, hyps));
  }
  return total == 0.0 ? 0.0 : 100.0 * (errors - correct) / total;
}

TEST(VoiceScorer, AgreesWithMdEval) {
  const std::string reference =
      "SPEAKER d 1 0.800 1.293 <NA> <NA> slt <NA> <NA>\n"
      "SPEAKER d 1 2.893 2.287 <NA> <NA> rms <NA> <NA>\n"
      "SPEAKER d 1 5.981 1.376 <NA> <NA> slt <NA> <NA>\n"
      "SPEAKER d 1 8.156 1.525 <NA> <NA> rms <NA> <NA>\n";
  const std::string hypothesis =
      "SPEAKER d 1 0.500 2.000 <NA> <NA> A <NA> <NA>\n"
      "SPEAKER d 1 2.500 2.500 <NA> <NA> B <NA> <NA>\n"
      "SPEAKER d 1 5.800 1.000 <NA> <NA> B <NA> <NA>\n"
      "SPEAKER d 1 6.800 1.000 <NA> <NA> A <NA> <NA>\n"
      "SPEAKER d 1 8.200 0.900 <NA> <NA> C <NA> <NA>\n";
  // md-eval.pl -c 0.25 and -c 0 on these two files.
  EXPECT_NEAR(diarization_error(parse_rttm(reference), parse_rttm(hypothesis), 250), 46.57, 0.2);
  EXPECT_NEAR(diarization_error(parse_rttm(reference), parse_rttm(hypothesis), 0), 60.92, 0.2);
}

std::string fixture(const std::string& name) {
  return testing_support::read_bytes(testing_support::testdata_dir() / "voices" / name);
}

// Dialogues of flite voices (tests/data/voices/make.sh): who spoke when,
// and how many spoke, whether the count is found or given.
TEST(DiarizeVoices, FindsWhoSpokeWhen) {
  const struct {
    const char* name;
    unsigned asked;  // 0: find the count
    unsigned speakers;
  } cases[] = {
      {"two_voices", 0, 2},
      {"three_voices", 0, 3},
      {"one_voice", 0, 1},
      {"two_voices", 2, 2},
      {"three_voices", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " asked " + std::to_string(c.asked));
    diarizer::VoiceOptions options;
    options.speakers = c.asked;
    const auto found =
        diarizer::diarize_voices_from_memory(fixture(std::string(c.name) + ".wav"), options);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->speakers, c.speakers);
    std::set<std::string> labels;
    for (const auto& turn : found->turns) {
      labels.insert(turn.speaker);
      EXPECT_LT(turn.start_ms, turn.end_ms);
    }
    EXPECT_EQ(labels.size(), c.speakers);
    const double error = diarization_error(parse_rttm(fixture(std::string(c.name) + ".rttm")),
                                           spans_of(found->turns), 250);
    EXPECT_LE(error, 10.0);
  }
}

// The first voice is Speaker 1, and a voice that comes back keeps its number.
TEST(DiarizeVoices, NumbersSpeakersByFirstAppearanceAndKeepsThem) {
  const auto found = diarizer::diarize_voices_from_memory(fixture("three_voices.wav"));
  ASSERT_TRUE(found);
  std::vector<std::string> order;
  for (const auto& turn : found->turns) {
    if (order.empty() || order.back() != turn.speaker) {
      order.push_back(turn.speaker);
    }
  }
  // awb, slt, kal16, awb, kal16, slt
  EXPECT_EQ(order, (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 3", "Speaker 1",
                                             "Speaker 3", "Speaker 2"}));
}

// Silence and steady noise hold no voice: no turns, no speakers.
TEST(DiarizeVoices, FindsNobodyWithoutSpeech) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0F, 300.0F);
  std::vector<std::int16_t> hiss(16000 * 5);
  for (auto& sample : hiss) {
    sample = static_cast<std::int16_t>(noise(random));
  }
  const struct {
    const char* name;
    std::string wav;
  } cases[] = {
      {"no samples", wav_test::pcm16_file(16000, 1, {})},
      {"silence", wav_test::pcm16_file(8000, 2, std::vector<std::int16_t>(8000 * 2 * 3, 0))},
      {"hiss", wav_test::pcm16_file(16000, 1, hiss)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const unsigned asked : {0U, 2U}) {
      diarizer::VoiceOptions options;
      options.speakers = asked;
      const auto found = diarizer::diarize_voices_from_memory(c.wav, options);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->speakers, 0U);
      EXPECT_TRUE(found->turns.empty());
    }
  }
}

// A turn's RMS is over its own samples, which may be louder or quieter than
// the rest of the recording.
TEST(DiarizeVoices, GivesEachTurnItsOwnLevel) {
  const auto found = diarizer::diarize_voices_from_memory(fixture("one_voice.wav"));
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->turns.empty());
  for (const auto& turn : found->turns) {
    // The sentences are normalised to -3 dBFS peaks; speech sits well below.
    EXPECT_GT(turn.rms, 0.02F);
    EXPECT_LT(turn.rms, 0.5F);
    EXPECT_GT(turn.pitch_hz, 60.0F);
    EXPECT_LT(turn.pitch_hz, 250.0F);
  }
}

TEST(DiarizeVoices, ReportsTheReadersErrors) {
  const auto found = diarizer::diarize_voices_from_memory("RIFX");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "Ill-formed WAVE file: no RIFF tag found");
}

}  // namespace

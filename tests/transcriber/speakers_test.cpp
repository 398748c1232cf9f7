// Which speaker each recognised word belongs to, and segments cut where the
// speaker changes.

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "transcriber/transcriber.hpp"

namespace {

using diarizer::SpeakerTurn;
using transcriber::RecognizedWord;
using transcriber::TranscriptSegment;

SpeakerTurn turn(const char* speaker, std::uint64_t start_ms, std::uint64_t end_ms) {
  SpeakerTurn t;
  t.speaker = speaker;
  t.start_ms = start_ms;
  t.end_ms = end_ms;
  return t;
}

// Speaker 1 from 1 s to 2 s, Speaker 2 right after until 3 s, a pause, and
// Speaker 1 again from 5 s.
const std::vector<SpeakerTurn> kTurns = {
    turn("Speaker 1", 1000, 2000),
    turn("Speaker 2", 2000, 3000),
    turn("Speaker 1", 5000, 6000),
};

TEST(SpeakerOf, TakesTheTurnOverlappingMostElseTheNearest) {
  const struct {
    std::uint64_t start_ms;
    std::uint64_t end_ms;
    const char* want;
  } cases[] = {
      {1200, 1500, "Speaker 1"},  // inside one turn
      {1800, 2300, "Speaker 2"},  // across a change: 300 ms beat 200 ms
      {1700, 2200, "Speaker 1"},  // 300 ms against 200 ms the other way
      {1900, 2100, "Speaker 1"},  // an even split goes to the earlier turn
      {2000, 2000, "Speaker 1"},  // no length, on the boundary: the earlier
      {2500, 2500, "Speaker 2"},  // no length, inside a turn
      {2900, 4500, "Speaker 2"},  // partly in the pause: the overlap decides
      {3200, 3400, "Speaker 2"},  // in the pause, nearer the turn before
      {4500, 4800, "Speaker 1"},  // in the pause, nearer the turn after
      {3900, 4100, "Speaker 2"},  // in the pause, as near to both: the earlier
      {0, 500, "Speaker 1"},      // before every turn
      {7000, 7400, "Speaker 1"},  // after every turn
      {1500, 2600, "Speaker 2"},  // 600 ms beat 500 ms
      {0, 9000, "Speaker 1"},     // 1 s in each turn: the earliest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_ms) + "-" + std::to_string(c.end_ms));
    EXPECT_EQ(transcriber::speaker_of(kTurns, c.start_ms, c.end_ms), c.want);
  }
  EXPECT_EQ(transcriber::speaker_of({}, 0, 100), "");
}

// One segment of words at the given times, formatted as the pipeline does.
TranscriptSegment segment_of(
    std::uint64_t start_ms, std::uint64_t end_ms,
    const std::vector<std::tuple<const char*, std::uint64_t, std::uint64_t>>& words) {
  TranscriptSegment segment;
  segment.start_ms = start_ms;
  segment.end_ms = end_ms;
  for (const auto& [text, from, to] : words) {
    segment.words.push_back(RecognizedWord{text, from, to, 0.5F});
  }
  transcriber::TranscriptFormatter formatter;
  formatter.format(segment);
  return segment;
}

std::vector<std::string> token_texts(const TranscriptSegment& segment) {
  std::vector<std::string> texts;
  for (const auto& token : segment.tokens) {
    texts.push_back(token.text);
  }
  return texts;
}

TEST(SplitBySpeaker, CutsWhereTheSpeakerChangesAndTheTokensFollowTheirWords) {
  // "hello period" by Speaker 1, then "four two yes" by Speaker 2: the
  // spoken mark stays with its speaker, the joined number with the other.
  const TranscriptSegment segment = segment_of(900, 2900,
                                               {{"hello", 1000, 1400},
                                                {"period", 1400, 1800},
                                                {"four", 2050, 2300},
                                                {"two", 2300, 2500},
                                                {"yes", 2500, 2800}});
  const auto parts = transcriber::split_by_speaker(segment, kTurns);
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_EQ(parts[0].speaker, "Speaker 1");
  EXPECT_EQ(parts[0].start_ms, 900U);
  EXPECT_EQ(parts[0].end_ms, 2050U);
  EXPECT_EQ(parts[0].words.size(), 2U);
  EXPECT_EQ(token_texts(parts[0]), (std::vector<std::string>{"Hello", "."}));
  EXPECT_EQ(parts[1].speaker, "Speaker 2");
  EXPECT_EQ(parts[1].start_ms, 2050U);
  EXPECT_EQ(parts[1].end_ms, 2900U);
  EXPECT_EQ(parts[1].words.size(), 3U);
  EXPECT_EQ(token_texts(parts[1]), (std::vector<std::string>{"42", "yes"}));

  // One speaker throughout: the segment as it was, labelled.
  const auto whole = transcriber::split_by_speaker(segment, {&kTurns[0], 1});
  ASSERT_EQ(whole.size(), 1U);
  EXPECT_EQ(whole[0].speaker, "Speaker 1");
  EXPECT_EQ(whole[0].start_ms, 900U);
  EXPECT_EQ(whole[0].end_ms, 2900U);
  EXPECT_EQ(whole[0].words.size(), 5U);
  EXPECT_EQ(whole[0].tokens.size(), segment.tokens.size());

  // No words: labelled by the segment's own stretch; no turns: no label.
  const auto silent = transcriber::split_by_speaker(segment_of(5100, 5600, {}), kTurns);
  ASSERT_EQ(silent.size(), 1U);
  EXPECT_EQ(silent[0].speaker, "Speaker 1");
  const auto unheard = transcriber::split_by_speaker(segment, {});
  ASSERT_EQ(unheard.size(), 1U);
  EXPECT_EQ(unheard[0].speaker, "");
  EXPECT_EQ(unheard[0].words.size(), 5U);
}

}  // namespace

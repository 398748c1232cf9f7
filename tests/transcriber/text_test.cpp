/*
 * Pins down how recognised words become readable text: runs of spoken digits joined into numerals,
 * then segments laid out as lines and printed with time stamps. The helper spoken() gives each
 * word a predictable time, so expected starts and ends can be worked out by hand. transcript_of()
 * builds on it, spacing segments apart and formatting the result before a test reads lines from
 * it.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcriber/transcriber.hpp"

namespace {

using transcriber::RecognizedWord;

// Words 300 ms apart, each 250 ms long, confidence 0.9 unless changed.
std::vector<RecognizedWord> spoken(const std::vector<std::string>& texts,
                                   std::uint64_t start_ms = 0) {
  std::vector<RecognizedWord> words;
  for (const auto& text : texts) {
    words.push_back({text, start_ms, start_ms + 250, 0.9F});
    start_ms += 300;
  }
  return words;
}

std::string joined(const std::vector<transcriber::TranscriptToken>& tokens) {
  std::string text;
  for (const auto& token : tokens) {
    // The bar shows where one token ends, so "4111" as one token differs from "4|1|1|1".
    text += (text.empty() ? "" : "|") + token.text;
  }
  return text;
}

TEST(JoinSpokenDigits, JoinsRunsOfTwoOrMore) {
  const struct {
    std::vector<std::string> words;
    const char* want;
  } cases[] = {
      {{"four", "one", "one", "one"}, "4111"},
      {{"my", "pin", "is", "four", "one", "one", "one", "thanks"}, "my|pin|is|4111|thanks"},
      {{"one", "dog"}, "one|dog"},                      // a lone digit stays a word
      {{"five", "oh", "five"}, "505"},                  // "oh" between digits is zero
      {{"oh", "five"}, "oh|five"},                      // ...not before the first
      {{"seven", "eight", "oh"}, "78|oh"},              // ...nor after the last
      {{"zero", "nine", "and", "two", "two"}, "09|and|22"},
      {{"one", "oh", "oh", "one"}, "1001"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joined(transcriber::join_spoken_digits(spoken(c.words))), c.want);
  }
}

TEST(JoinSpokenDigits, SpansTheRunAndKeepsItsWeakestConfidence) {
  auto words = spoken({"call", "five", "five", "five"}, 1000);
  // Words start at 1000, 1300, 1600 and 1900, so the joined token runs from 1300 to 1900 + 250 =
  // 2150. Lowering the middle digit shows that neither the first nor the last confidence is simply
  // taken.
  words[2].confidence = 0.4F;
  const auto tokens = transcriber::join_spoken_digits(words);
  ASSERT_EQ(tokens.size(), 2U);
  EXPECT_EQ(tokens[1].text, "555");
  EXPECT_EQ(tokens[1].start_ms, 1300U);
  EXPECT_EQ(tokens[1].end_ms, 2150U);
  EXPECT_FLOAT_EQ(tokens[1].confidence, 0.4F);
}

transcriber::Transcript transcript_of(const std::vector<std::vector<std::string>>& segments) {
  transcriber::Transcript transcript;
  std::uint64_t start = 0;
  for (const auto& texts : segments) {
    transcriber::TranscriptSegment segment;
    segment.words = spoken(texts, start);
    segment.start_ms = start;
    segment.end_ms = start + 300 * texts.size();
    // Thirteen words in the first segment end it at 3900, so the second starts at 5900 and prints
    // as 00:05, the seconds cut off rather than rounded.
    start = segment.end_ms + 2000;
    transcript.segments.push_back(std::move(segment));
  }
  transcript.duration_ms = start;
  // Formatting needs the finished segments, so it comes after the loop.
  format_transcript(transcript);
  return transcript;
}

TEST(TranscriptLines, SpokenMarksCapitalsDigitsAndPauses) {
  const auto transcript = transcript_of({
      {"the", "card", "is", "four", "one", "one", "one", "period", "thank", "you", "question",
       "mark", "yes"},
      {"then", "we", "paused", "new", "line", "and", "went", "on"},
  });
  std::vector<std::string> lines;
  for (const auto& line : transcriber::transcript_lines(transcript)) {
    lines.push_back(line.text);
  }
  // A pause ends a line as a sentence mark does; a question mark opens no
  // capitalised sentence (the dictation stream's rule).
  const std::vector<std::string> want = {"The card is 4111.", "Thank you?", "yes",
                                         "then we paused", "and went on"};
  EXPECT_EQ(lines, want);

  // Each stamp is the start of the line's first word: "thank" is word 8 counted from zero, at 2400
  // ms, hence 00:02.
  std::ostringstream printed;
  transcriber::print_transcript(printed, transcript);
  EXPECT_EQ(printed.str(),
            "[00:00] The card is 4111.\n[00:02] Thank you?\n[00:03] yes\n"
            "[00:05] then we paused\n[00:07] and went on\n");
}

}  // namespace

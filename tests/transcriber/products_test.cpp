// Products written segment by segment, as the segments are decoded.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/dictation.hpp"
#include "transcriber/transcriber.hpp"

namespace {

using transcriber::ProductFormat;
using transcriber::ProductWriter;
using transcriber::RecognizedWord;
using transcriber::TranscriptSegment;

// Words of 300 ms back to back from `start_ms`, one segment.
TranscriptSegment segment_of(const std::vector<std::string>& texts, std::uint64_t start_ms,
                             float confidence = 0.5F) {
  TranscriptSegment segment;
  segment.start_ms = start_ms;
  std::uint64_t at = start_ms;
  for (const auto& text : texts) {
    segment.words.push_back(RecognizedWord{text, at, at + 300, confidence});
    // Each word starts where the one before ended, so six words from 1000 end at 2800.
    at += 300;
  }
  // With no texts the segment ends where it starts.
  segment.end_ms = at;
  return segment;
}

// Three segments, formatted one at a time as the pipeline does.
std::vector<TranscriptSegment> three_segments() {
  // The confidences 0.25, 0.5 and 1.0 are exact in binary, so turning them from float to double
  // changes nothing.
  std::vector<TranscriptSegment> segments = {
      segment_of({"stop", "period"}, 0, 0.25F),
      segment_of({"go", "on", "comma", "then", "four", "two"}, 1000, 0.5F),
      segment_of({"and", "rest"}, 9000, 1.0F),
  };
  // One formatter must serve all the segments, because it remembers whether a sentence is open. A
  // new one for each segment would start afresh and write "And rest".
  transcriber::TranscriptFormatter formatter;
  for (auto& segment : segments) {
    formatter.format(segment);
  }
  return segments;
}

TEST(TranscriptFormatter, CarriesSentenceStartsAcrossSegments) {
  const auto segments = three_segments();
  std::vector<std::string> texts;
  for (const auto& segment : segments) {
    for (const auto& token : segment.tokens) {
      texts.push_back(token.text);
    }
  }
  // Ten spoken words give nine tokens: "four two" becomes one, and each mark is a token of its
  // own. "and" stays in lower case since no mark closed the sentence before it.
  const std::vector<std::string> want = {"Stop", ".", "Go", "on", ",", "then", "42", "and", "rest"};
  EXPECT_EQ(texts, want);
}

// The first cue is spoken until 600 and held to 1000, just where the second starts. The last is
// spoken until 9600 and held to 10000, past the length given to finish. For WebVTT even the header
// is not yet out after the first segment.
TEST(ProductWriter, WritesEachSegmentBeforeTheNextArrives) {
  const auto segments = three_segments();
  const struct {
    ProductFormat format;
    const char* after_first;  // what is out once the first segment is added
    const char* whole;
  } cases[] = {
      {ProductFormat::kText, "Stop.\n", "Stop.\nGo on, then 42\nand rest\n"},
      {ProductFormat::kTimedLines, "[00:00] Stop.\n",
       "[00:00] Stop.\n[00:01] Go on, then 42\n[00:09] and rest\n"},
      // A cue waits for the next one, which may end its time on screen.
      {ProductFormat::kSubRip, "",
       "1\n00:00:00,000 --> 00:00:01,000\nStop.\n\n"
       "2\n00:00:01,000 --> 00:00:02,800\nGo on, then 42\n\n"
       "3\n00:00:09,000 --> 00:00:10,000\nand rest\n\n"},
      {ProductFormat::kWebVtt, "",
       "WEBVTT - Quillmere Offline Generated Subtitles\n\n"
       "1\n00:00:00.000 --> 00:00:01.000\nStop.\n\n"
       "2\n00:00:01.000 --> 00:00:02.800\nGo on, then 42\n\n"
       "3\n00:00:09.000 --> 00:00:10.000\nand rest\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    std::ostringstream out;
    ProductWriter writer(out, c.format);
    ASSERT_TRUE(writer.add(segments[0]));
    EXPECT_EQ(out.str(), c.after_first);
    ASSERT_TRUE(writer.add(segments[1]));
    ASSERT_TRUE(writer.add(segments[2]));
    // Writes out the cue still held back, so it has to follow the last add.
    ASSERT_TRUE(writer.finish(9600));
    EXPECT_EQ(out.str(), c.whole);
  }
}

// The segments of three_segments(), the first two said by two speakers and
// the last heard where no voice was found.
std::vector<TranscriptSegment> spoken_segments() {
  auto segments = three_segments();
  // Set after formatting, so the tokens stay the same as in three_segments(). The third segment
  // keeps its empty speaker, which means no label.
  segments[0].speaker = "Speaker 1";
  segments[1].speaker = "Speaker 2";
  return segments;
}

std::string write_all(const std::vector<TranscriptSegment>& segments, ProductFormat format,
                      bool speakers) {
  std::ostringstream out;
  ProductWriter writer(out, format, speakers);
  for (const auto& segment : segments) {
    // ASSERT_TRUE returns without a value and would not compile in a function that returns a
    // string, so a failed write is reported and the loop goes on.
    EXPECT_TRUE(writer.add(segment));
  }
  EXPECT_TRUE(writer.finish(9600));
  return out.str();
}

// Text, timed lines and SubRip put the name in front of the words, while WebVTT wraps the words in
// a voice span. A segment with no speaker gets neither.
TEST(ProductWriter, NamesTheSpeakerOfEachLineAndCue) {
  const struct {
    ProductFormat format;
    const char* whole;
  } cases[] = {
      {ProductFormat::kText, "Speaker 1: Stop.\nSpeaker 2: Go on, then 42\nand rest\n"},
      {ProductFormat::kTimedLines,
       "[00:00] Speaker 1: Stop.\n[00:01] Speaker 2: Go on, then 42\n[00:09] and rest\n"},
      {ProductFormat::kSubRip,
       "1\n00:00:00,000 --> 00:00:01,000\nSpeaker 1: Stop.\n\n"
       "2\n00:00:01,000 --> 00:00:02,800\nSpeaker 2: Go on, then 42\n\n"
       "3\n00:00:09,000 --> 00:00:10,000\nand rest\n\n"},
      {ProductFormat::kWebVtt,
       "WEBVTT - Quillmere Offline Generated Subtitles\n\n"
       "1\n00:00:00.000 --> 00:00:01.000\n<v Speaker 1>Stop.</v>\n\n"
       "2\n00:00:01.000 --> 00:00:02.800\n<v Speaker 2>Go on, then 42</v>\n\n"
       "3\n00:00:09.000 --> 00:00:10.000\nand rest\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_EQ(write_all(spoken_segments(), c.format, true), c.whole);
  }
  const auto json = nlohmann::json::parse(write_all(spoken_segments(), ProductFormat::kJson, true));
  const auto& segments = json.at("segments");
  ASSERT_EQ(segments.size(), 3U);
  EXPECT_EQ(segments.at(0).at("speaker"), "Speaker 1");
  EXPECT_EQ(segments.at(1).at("speaker"), "Speaker 2");
  // at() throws on a missing key, so the member must be there and hold null, not be left out.
  EXPECT_TRUE(segments.at(2).at("speaker").is_null());
  // The speaker belongs to the segment and is not repeated on its words.
  EXPECT_FALSE(segments.at(1).at("words").at(0).contains("speaker"));
}

TEST(ProductWriter, WithoutSpeakersALabelledSegmentIsWrittenAsAnyOther) {
  for (const ProductFormat format :
       {ProductFormat::kText, ProductFormat::kTimedLines, ProductFormat::kSubRip,
        ProductFormat::kWebVtt, ProductFormat::kJson, ProductFormat::kVoicePayload}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Both sides have the same words, times and tokens and differ only in the labels, so equal
    // output shows that the labels are ignored when speakers are off.
    EXPECT_EQ(write_all(spoken_segments(), format, false),
              write_all(three_segments(), format, false));
  }
}

TEST(ProductWriter, ASubRipSpeakerTakesItsRoomOnTheLines) {
  // 42 characters: one line alone, two once the name leads them.
  auto segments = std::vector<TranscriptSegment>{
      segment_of({"the", "station", "is", "closed", "until", "further", "notice"}, 0)};
  transcriber::TranscriptFormatter formatter;
  formatter.format(segments[0]);
  segments[0].speaker = "Speaker 1";
  EXPECT_EQ(write_all(segments, ProductFormat::kSubRip, false),
            "1\n00:00:00,000 --> 00:00:02,100\nThe station is closed until further notice\n\n");
  // The name and its colon add 11 characters, making 53, which is over the limit of 42. The break
  // falls at 25 and 27 characters, the most even split.
  EXPECT_EQ(write_all(segments, ProductFormat::kSubRip, true),
            "1\n00:00:00,000 --> 00:00:02,100\nSpeaker 1: The station is\n"
            "closed until further notice\n\n");
  // The voice span is no text on screen: the cue keeps its one line.
  EXPECT_EQ(write_all(segments, ProductFormat::kWebVtt, true),
            "WEBVTT - Quillmere Offline Generated Subtitles\n\n"
            "1\n00:00:00.000 --> 00:00:02.100\n"
            "<v Speaker 1>The station is closed until further notice</v>\n\n");
}

TEST(ProductWriter, JsonIsOneDocumentWithTheLengthAtTheEnd) {
  const auto segments = three_segments();
  // No segment must still give a whole document with an empty list, one needs no separator, and
  // three need separators between them.
  for (std::size_t count : {0U, 1U, 3U}) {
    SCOPED_TRACE(count);
    std::ostringstream out;
    ProductWriter writer(out, ProductFormat::kJson);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(writer.add(segments[i]));
    }
    ASSERT_TRUE(writer.finish(9600));
    const auto json = nlohmann::json::parse(out.str());
    // The length is known only at finish, after the segments have gone out.
    EXPECT_EQ(json.at("duration_ms"), 9600);
    ASSERT_EQ(json.at("segments").size(), count);
    if (count == 3) {
      EXPECT_EQ(json.at("segments").at(1).at("text"), "Go on, then 42");
      // The word list keeps "four" as spoken, the fifth word after "go on comma then", though the
      // text shows 42.
      EXPECT_EQ(json.at("segments").at(1).at("words").at(4).at("word"), "four");
      // The layout the library itself gives the same members in that order.
      EXPECT_EQ(out.str(), nlohmann::ordered_json::parse(out.str()).dump(2) + "\n");
    }
  }
}

TEST(ProductWriter, VoicePayloadIsThatOfEveryToken) {
  const auto segments = three_segments();
  std::vector<dictation::DictationToken> tokens;
  std::ostringstream out;
  ProductWriter writer(out, ProductFormat::kVoicePayload);
  for (const auto& segment : segments) {
    ASSERT_TRUE(writer.add(segment));
    for (const auto& token : segment.tokens) {
      // Gathers the tokens of all segments in order, so the expected payload is built in one go
      // and must equal the one the writer collects piece by piece.
      tokens.push_back({token.text, token.start_ms, token.confidence});
    }
  }
  // The payload covers the whole recording, so nothing may be out before finish.
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(writer.finish(9600));
  const auto want = dictation::write_voice_payload(dictation::build_voice_payload(tokens));
  ASSERT_TRUE(want);
  EXPECT_EQ(out.str(), *want + "\n");
  const auto json = nlohmann::json::parse(out.str());
  EXPECT_EQ(json.at("transcript"), "Stop. Go on, then 42 and rest");
  // Marks count as tokens: seven words and numbers, a full stop and a comma.
  EXPECT_EQ(json.at("token_count"), 9);
}

}  // namespace

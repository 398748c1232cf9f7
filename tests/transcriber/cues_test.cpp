/*
 * Pins down how timed words are cut into subtitle cues, which output format a path selects, and
 * what the JSON product holds. Tables of words pass through transcript_of, which builds the
 * segments and formats them, so the code under test gets finished tokens along with the spoken
 * words. Exact cue results are compared as flat text made by describe; long speech is checked
 * against limits on lines, length and overlap instead.
 */
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transcriber/transcriber.hpp"

namespace {

using transcriber::Cue;
using transcriber::RecognizedWord;

struct Word {
  std::string text;
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};

// One segment per inner list.
transcriber::Transcript transcript_of(const std::vector<std::vector<Word>>& segments) {
  transcriber::Transcript transcript;
  for (const auto& words : segments) {
    transcriber::TranscriptSegment segment;
    for (const auto& w : words) {
      segment.words.push_back(RecognizedWord{w.text, w.start_ms, w.end_ms, 0.8F});
    }
    // front() and back() are undefined on an empty list, so each segment needs at least one word.
    segment.start_ms = words.front().start_ms;
    segment.end_ms = words.back().end_ms;
    // Overwritten on each pass, so the last segment's end stays as the duration; cases must list
    // their segments in time order.
    transcript.duration_ms = segment.end_ms;
    transcript.segments.push_back(std::move(segment));
  }
  format_transcript(transcript);
  return transcript;
}

// `count` words "wordN" of `ms` each, back to back from `start_ms`.
std::vector<Word> steady(int count, std::uint64_t start_ms, std::uint64_t ms) {
  std::vector<Word> words;
  for (int i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint64_t>(i);
    // Each word ends exactly where the next starts, so there is no pause to cut at: steady(40,
    // 500, 900) gives word1 the span 1400 to 2300.
    words.push_back({"word" + std::to_string(i), start_ms + n * ms, start_ms + (n + 1) * ms});
  }
  return words;
}

std::string describe(const std::vector<Cue>& cues) {
  std::string text;
  for (const auto& cue : cues) {
    text += std::to_string(cue.start_ms) + "-" + std::to_string(cue.end_ms) + ":";
    for (std::size_t i = 0; i < cue.lines.size(); ++i) {
      text += (i == 0 ? "" : "/") + cue.lines[i];
    }
    text += "\n";
  }
  return text;
}

// "hello" is spoken for 300 ms and held to 1000 ms, unless the next cue starts sooner, as at 1600.
// In the last case the text breaks into 28 and 27 characters; filling the first line up to 42
// would have left 13 for the second.
TEST(CutCues, CutsAtPausesSentencesAndLimits) {
  const struct {
    const char* name;
    std::vector<std::vector<Word>> segments;
    const char* want;
  } cases[] = {
      {"a short cue stays a second on screen",
       {{{"hello", 1000, 1300}}, {{"again", 5000, 5400}}},
       "1000-2000:Hello\n5000-6000:again\n"},
      {"but never runs into the next one",
       {{{"hello", 1000, 1300}}, {{"again", 1600, 2000}}},
       "1000-1600:Hello\n1600-2600:again\n"},
      {"a pause of half a second inside a segment ends a cue",
       {{{"one", 0, 400}, {"dog", 400, 800}, {"barked", 1300, 2000}}},
       "0-1000:One dog\n1300-2300:barked\n"},
      {"a sentence end ends a cue",
       {{{"stop", 0, 500}, {"period", 500, 900}, {"go", 900, 1300}}},
       "0-900:Stop.\n900-1900:Go\n"},
      {"two lines, split evenly",
       {{{"the", 0, 100}, {"quick", 100, 200}, {"brown", 200, 300}, {"foxes", 300, 400},
         {"jumped", 400, 500}, {"over", 500, 600}, {"the", 600, 700}, {"lazy", 700, 800},
         {"sleeping", 800, 900}, {"dogs", 900, 1000}}},
       "0-1000:The quick brown foxes jumped/over the lazy sleeping dogs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(transcriber::cut_cues(transcript_of(c.segments))), c.want);
  }
}

TEST(CutCues, KeepsEveryLimitOnLongSpeech) {
  const struct {
    const char* name;
    std::vector<Word> words;
  } cases[] = {
      {"many short words, no pause", steady(60, 0, 200)},
      {"slow words, no pause", steady(40, 500, 900)},
      {"one word longer than seven seconds", {{"hmm", 0, 9000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cues = transcriber::cut_cues(transcript_of({c.words}));
    ASSERT_FALSE(cues.empty());
    std::size_t words = 0;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      SCOPED_TRACE(describe({cues[i]}));
      EXPECT_LE(cues[i].lines.size(), 2U);
      for (const auto& line : cues[i].lines) {
        EXPECT_LE(line.size(), 42U);
        // Words are counted as spaces plus one, which holds because these inputs give plain words
        // with single spaces between them.
        words += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
      }
      EXPECT_GT(cues[i].end_ms, cues[i].start_ms);
      // The 9000 ms word can meet this only if its cue ends before the word does.
      EXPECT_LE(cues[i].end_ms - cues[i].start_ms, 7000U);
      // The last cue has no follower to overlap, and the one-second minimum is not checked for it.
      if (i + 1 < cues.size()) {
        EXPECT_LE(cues[i].end_ms, cues[i + 1].start_ms);
        EXPECT_GE(cues[i].end_ms - cues[i].start_ms, 1000U);
      }
    }
    EXPECT_EQ(words, c.words.size());  // no word lost or doubled
  }
}

// The extension matches in either case, a dot in a directory name does not count, and an unknown
// or absent extension falls back to plain text.
TEST(WriteProduct, EachFormatByExtension) {
  const struct {
    const char* path;
    transcriber::ProductFormat format;
  } cases[] = {
      {"a.txt", transcriber::ProductFormat::kText},
      {"a.SRT", transcriber::ProductFormat::kSubRip},
      {"dir.vtt/a", transcriber::ProductFormat::kText},
      {"a.vtt", transcriber::ProductFormat::kWebVtt},
      {"a.json", transcriber::ProductFormat::kJson},
      {"a.md", transcriber::ProductFormat::kText},
      {"", transcriber::ProductFormat::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(transcriber::product_format_for_path(c.path), c.format);
  }
}

// The text joins "nine one one" into 911 and "period" into a full stop, while the word list keeps
// all five words with their own times.
TEST(WriteProduct, JsonKeepsTheWordsAsSpoken) {
  const auto transcript =
      transcript_of({{{"dial", 100, 400}, {"nine", 400, 700}, {"one", 700, 1000},
                      {"one", 1000, 1300}, {"period", 1300, 1600}}});
  std::ostringstream out;
  ASSERT_TRUE(transcriber::write_product(out, transcript, transcriber::ProductFormat::kJson));
  const auto json = nlohmann::json::parse(out.str());
  const auto& segment = json.at("segments").at(0);
  EXPECT_EQ(segment.at("text"), "Dial 911.");
  ASSERT_EQ(segment.at("words").size(), 5U);
  EXPECT_EQ(segment.at("words").at(1).at("word"), "nine");
  EXPECT_EQ(segment.at("words").at(1).at("start_ms"), 400);
  EXPECT_EQ(segment.at("words").at(1).at("end_ms"), 700);
  // 0.8F widened to double is about 0.80000001, too far from 0.8 to pass here, so the JSON must
  // carry the short decimal.
  EXPECT_DOUBLE_EQ(segment.at("words").at(1).at("confidence").get<double>(), 0.8);
}

TEST(WriteProduct, JsonRefusesWordsThatAreNotUtf8) {
  // In UTF-8 the byte E9 opens a three-byte sequence, and here the string ends right after it.
  const auto transcript = transcript_of({{{"caf\xE9", 0, 500}}});
  std::ostringstream out;
  EXPECT_FALSE(transcriber::write_product(out, transcript, transcriber::ProductFormat::kJson));
}

}  // namespace

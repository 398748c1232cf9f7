// The recogniser on real read speech: a ceiling on the word error rate, never
// the exact text, which any change of model or setting may move.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "common/file_io.hpp"
#include "transcriber/recognizer.hpp"
#include "transcriber/transcriber.hpp"
#include "transcriber/word_error.hpp"

namespace {

const std::string kSpeechDir = std::string(QUILLMERE_TESTDATA_DIR) + "/speech/";

// "<s> words </s> (clip-name)" per line.
std::map<std::string, std::string> references() {
  std::map<std::string, std::string> result;
  std::ifstream in(kSpeechDir + "transcription");
  std::string line;
  while (std::getline(in, line)) {
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"}) {
      text.erase(text.find(tag), std::string(tag).size());
    }
    result[line.substr(open + 1, close - open - 1)] = text;
  }
  return result;
}

// As the program looks: beside it first (where the Windows build has its
// model), then the system's.
base::Result<transcriber::Model> find_test_model() {
  transcriber::ModelSearch search;
  search.executable_dir = std::filesystem::path(QUILLMERE_EXECUTABLE).parent_path().string();
  return transcriber::find_model(search);
}

TEST(Transcribe, ReadSpeechStaysUnderTheErrorCeiling) {
  if (!transcriber::recognizer_available()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  auto model = find_test_model();
  if (!model) {
    GTEST_SKIP() << model.error().message;
  }
  const auto refs = references();
  ASSERT_EQ(refs.size(), 2U);
  std::size_t errors = 0;
  std::size_t reference_words = 0;
  for (const auto& [clip, text] : refs) {
    SCOPED_TRACE(clip);
    auto bytes = common::read_file(kSpeechDir + clip + ".wav");
    ASSERT_TRUE(bytes);
    audio::MemorySource source(*bytes);
    auto transcript = transcriber::transcribe_wav(source, *model);
    ASSERT_TRUE(transcript) << transcript.error().message;
    std::string said;
    for (const auto& segment : transcript->segments) {
      for (const auto& word : segment.words) {
        said += word.text + " ";
        EXPECT_LE(word.start_ms, word.end_ms);
        EXPECT_LE(word.end_ms, transcript->duration_ms);
        EXPECT_GE(word.confidence, 0.0F);
        EXPECT_LE(word.confidence, 1.0F);
      }
    }
    const auto reference = speech_test::words_of(text);
    const std::size_t clip_errors = speech_test::word_errors(reference, speech_test::words_of(said));
    std::cout << clip << ": " << clip_errors << " errors in " << reference.size()
              << " words; heard: " << said << "\n";
    errors += clip_errors;
    reference_words += reference.size();
  }
  const double rate = static_cast<double>(errors) / static_cast<double>(reference_words);
  EXPECT_LE(rate, 0.25) << errors << " errors in " << reference_words << " words";
}

// A clip as the recogniser takes it: 16 kHz mono, 16-bit.
std::vector<std::int16_t> clip_samples(const std::string& clip) {
  auto bytes = common::read_file(kSpeechDir + clip + ".wav");
  EXPECT_TRUE(bytes);
  std::vector<std::int16_t> samples;
  if (!bytes) {
    return samples;
  }
  audio::MemorySource source(*bytes);
  const auto read = audio::read_wav_mono(
      source, transcriber::kSampleRate, [&](std::span<const float> block) -> base::Result<void> {
        for (const float s : block) {
          samples.push_back(
              static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0F, 1.0F) * 32767.0F)));
        }
        return {};
      });
  EXPECT_TRUE(read);
  return samples;
}

// Segments go to whichever decoding thread is free, so a recogniser's words
// must not depend on what it decoded before: the engine's noise estimate
// outlived each utterance, and the same recording gave other times from run
// to run.
TEST(Transcribe, ARecognisersWordsDoNotDependOnWhatItDecodedBefore) {
  if (!transcriber::recognizer_available()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  auto model = find_test_model();
  if (!model) {
    GTEST_SKIP() << model.error().message;
  }
  const auto first = clip_samples("sense_and_sensibility_01_austen_64kb-0870");
  const auto second = clip_samples("sense_and_sensibility_01_austen_64kb-0920");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const auto heard = [](const std::vector<transcriber::RecognizedWord>& words) {
    std::ostringstream out;
    for (const auto& word : words) {
      out << word.start_ms << "-" << word.end_ms << " " << word.text << " " << word.confidence
          << "\n";
    }
    return out.str();
  };

  auto fresh = transcriber::open_recognizer(*model);
  ASSERT_TRUE(fresh) << fresh.error().message;
  const auto alone = (*fresh)->decode(second);
  ASSERT_TRUE(alone);

  auto used = transcriber::open_recognizer(*model);
  ASSERT_TRUE(used) << used.error().message;
  ASSERT_TRUE((*used)->decode(first));
  const auto after = (*used)->decode(second);
  ASSERT_TRUE(after);
  EXPECT_EQ(heard(*after), heard(*alone));
  // And again, on the recogniser that decoded it once already.
  const auto again = (*fresh)->decode(second);
  ASSERT_TRUE(again);
  EXPECT_EQ(heard(*again), heard(*alone));
}

TEST(WordErrors, CountsTheCheapestAlignment) {
  const struct {
    const char* reference;
    const char* hypothesis;
    std::size_t errors;
  } cases[] = {
      {"a b c", "a b c", 0},       {"a b c", "a c", 1},   {"a b c", "a x b c", 1},
      {"a b c", "x y z", 3},       {"", "a b", 2},        {"a b", "", 2},
      {"He was, not!", "he WAS not", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " / " + c.hypothesis);
    EXPECT_EQ(speech_test::word_errors(speech_test::words_of(c.reference),
                                       speech_test::words_of(c.hypothesis)),
              c.errors);
  }
}

}  // namespace

// The recogniser on real read speech: a ceiling on the word error rate, never
// the exact text, which any change of model or setting may move.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/file_io.hpp"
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

TEST(Transcribe, ReadSpeechStaysUnderTheErrorCeiling) {
  if (!transcriber::recognizer_available()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  // As the program looks: beside it first (where the Windows build has its
  // model), then the system's.
  transcriber::ModelSearch search;
  search.executable_dir = std::filesystem::path(QUILLMERE_EXECUTABLE).parent_path().string();
  auto model = transcriber::find_model(search);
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

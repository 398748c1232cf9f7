#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/dictation.hpp"

namespace {

using dictation::DictationStream;
using dictation::DictationToken;
using dictation::push_token;
using dictation::render_transcript;

std::string show(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += "[" + w + "]";
  }
  return out;
}

TEST(PushToken, FormatsWordsAndRendersTheTranscript) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> pushed;  // what each push returns
    const char* rendered;
  } cases[] = {
      // The built-in dictation.
      {{"patient", "presented", "with", "acute", "symptoms", "period", "vitals", "are", "stable",
        "exclamation mark"},
       {"Patient", "presented", "with", "acute", "symptoms", ".", "Vitals", "are", "stable", "!"},
       "Patient presented with acute symptoms. Vitals are stable!"},
      // Only a full stop starts a new sentence.
      {{"end", "full stop", "next"}, {"End", ".", "Next"}, "End. Next"},
      {{"wow", "exclamation mark", "next"}, {"Wow", "!", "next"}, "Wow! next"},
      {{"why", "question mark", "next"}, {"Why", "?", "next"}, "Why? next"},
      {{"e.g.", "this"}, {"E.g.", "This"}, "E.g. This"},  // a word ending in "."
      {{"etc.!", "more"}, {"Etc.!", "more"}, "Etc.! more"},
      // A line break takes the space before it and none after it.
      {{"vitals", "stable", "new line", "next"},
       {"Vitals", "stable", "\n", "next"},
       "Vitals stable \nnext"},
      // Spoken forms match in any case; two spaces inside do not match.
      {{"a", "PERIOD", "b", "Period", "c", "CoMmA", "d", "New Line", "e", "QUESTION MARK"},
       {"A", ".", "B", ".", "C", ",", "d", "\n", "e", "?"},
       "A. B. C, d \ne?"},
      {{"x", "new  line", "y"}, {"X", "new  line", "y"}, "X new  line y"},
      {{"x", "newline", "fullstop"}, {"X", "newline", "fullstop"}, "X newline fullstop"},
      // A spoken form as the first, capitalised word still becomes its mark,
      // which is rendered at the very start.
      {{"comma", "ok"}, {",", "ok"}, ", ok"},
      {{"period", "next"}, {".", "Next"}, ". Next"},
      {{"new line", "next"}, {"\n", "next"}, "\nnext"},
      // Full upper-case mapping of the first character only.
      {{"\xC3\x9F" "abc"}, {"SSabc"}, "SSabc"},
      {{"\xC3\xA9lan", "vital"}, {"\xC3\x89lan", "vital"}, "\xC3\x89lan vital"},
      {{"iPhone"}, {"IPhone"}, "IPhone"},
      {{"42", "apples"}, {"42", "apples"}, "42 apples"},
      // Comma glued before, spaced after; two marks in a row glued together.
      {{"hello", "comma", "world"}, {"Hello", ",", "world"}, "Hello, world"},
      {{"what", "exclamation mark", "question mark", "comma", "period"},
       {"What", "!", "?", ",", "."},
       "What!?,."},
      // Unicode white space is trimmed; white-space-only words are dropped.
      {{"\xC2\xA0\t hello \xE2\x80\x83", " ", "\xE3\x80\x80", "", "\r\n", "world"},
       {"Hello", "", "", "", "", "world"},
       "Hello world"},
      {{" \xC2\xA0period\xE2\x80\x89"}, {"."}, "."},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.words));
    DictationStream stream;
    std::vector<std::string> pushed;
    std::vector<std::string> kept;
    for (const auto& word : c.words) {
      pushed.push_back(push_token(stream, word, 0.5f, 0));
      if (!pushed.back().empty()) {
        kept.push_back(pushed.back());
      }
    }
    EXPECT_EQ(pushed, c.pushed);
    std::vector<std::string> stored;
    for (const auto& token : stream.tokens) {
      stored.push_back(token.text);
    }
    EXPECT_EQ(stored, kept);
    EXPECT_EQ(render_transcript(stream.tokens), c.rendered);
  }
}

TEST(PushToken, KeepsOffsetAndConfidenceAndIgnoresBlankWords) {
  DictationStream stream;
  EXPECT_EQ(push_token(stream, "first", 0.25f, 300), "First");
  EXPECT_EQ(push_token(stream, " \t\n", 0.75f, 600), "");
  EXPECT_EQ(push_token(stream, "second", 0.98f, 18'446'744'073'709'551'615u), "second");
  ASSERT_EQ(stream.tokens.size(), 2u);
  EXPECT_EQ(stream.tokens[0].offset_ms, 300u);
  EXPECT_EQ(stream.tokens[0].confidence, 0.25f);
  EXPECT_EQ(stream.tokens[1].offset_ms, 18'446'744'073'709'551'615u);
  EXPECT_EQ(stream.tokens[1].confidence, 0.98f);
}

TEST(PushToken, SwitchesTurnCapitalsAndMarksOff) {
  const struct {
    bool auto_capitalize;
    bool spoken_punctuation;
    const char* rendered;
  } cases[] = {
      {true, true, ". Hello"},
      {false, true, ". hello"},
      {true, false, "Period hello"},
      {false, false, "period hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendered);
    DictationStream stream;
    stream.auto_capitalize = c.auto_capitalize;
    stream.spoken_punctuation = c.spoken_punctuation;
    push_token(stream, "period", 1.0f, 0);
    push_token(stream, "hello", 1.0f, 0);
    EXPECT_EQ(render_transcript(stream.tokens), c.rendered);
  }
}

// Tokens made elsewhere than push_token: only the four single marks are glued.
TEST(RenderTranscript, GluesOnlySingleMarks) {
  const struct {
    std::vector<std::string> texts;
    const char* rendered;
  } cases[] = {
      {{"!"}, "!"},
      {{"a", "!!"}, "a !!"},
      {{"a", "..."}, "a ..."},
      {{"a", ";"}, "a ;"},
      {{"a", "\n", "!"}, "a \n!"},
      {{"a", "\n", "\n", "b"}, "a \n\nb"},
      {{"line\n", "b"}, "line\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.texts));
    std::vector<DictationToken> tokens;
    for (const auto& text : c.texts) {
      tokens.push_back(DictationToken{text, 0, 1.0f});
    }
    EXPECT_EQ(render_transcript(tokens), c.rendered);
  }
}

}  // namespace

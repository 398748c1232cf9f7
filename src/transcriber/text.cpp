#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "dictation/dictation.hpp"
#include "transcriber/transcriber.hpp"

namespace transcriber {
namespace {

constexpr std::array<std::string_view, 10> kDigitWords = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};

// The digit a word stands for, or -1. "oh" is zero only inside a run of
// digits, which the caller checks.
int digit_of(std::string_view word) {
  for (std::size_t i = 0; i < kDigitWords.size(); ++i) {
    if (word == kDigitWords[i]) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The dictation stream's spoken marks that take two words; the recogniser
// gives them one word at a time.
constexpr std::array<std::string_view, 4> kTwoWordMarks = {"full stop", "question mark",
                                                           "exclamation mark", "new line"};

bool is_sentence_end(std::string_view text) {
  return text == "." || text == "?" || text == "!";
}

}  // namespace

std::vector<TranscriptToken> join_spoken_digits(std::span<const RecognizedWord> words) {
  std::vector<TranscriptToken> tokens;
  std::size_t i = 0;
  while (i < words.size()) {
    // The run of digit words from i; "oh" counts between two digits.
    std::size_t end = i;
    while (end < words.size()) {
      if (digit_of(words[end].text) >= 0) {
        ++end;
        continue;
      }
      if (words[end].text == "oh" && end > i && end + 1 < words.size() &&
          (digit_of(words[end + 1].text) >= 0 || words[end + 1].text == "oh")) {
        ++end;
        continue;
      }
      break;
    }
    if (end - i >= 2) {
      TranscriptToken token;
      token.start_ms = words[i].start_ms;
      token.end_ms = words[end - 1].end_ms;
      token.confidence = 1.0F;
      for (std::size_t k = i; k < end; ++k) {
        const int digit = digit_of(words[k].text);
        token.text += static_cast<char>('0' + (digit < 0 ? 0 : digit));
        token.confidence = std::min(token.confidence, words[k].confidence);
      }
      tokens.push_back(std::move(token));
      i = end;
      continue;
    }
    tokens.push_back(
        TranscriptToken{words[i].text, words[i].start_ms, words[i].end_ms, words[i].confidence});
    ++i;
  }
  return tokens;
}

void TranscriptFormatter::format(TranscriptSegment& segment) {
  std::vector<TranscriptToken> joined = join_spoken_digits(segment.words);
  segment.tokens.clear();
  for (std::size_t i = 0; i < joined.size(); ++i) {
    TranscriptToken token = joined[i];
    if (i + 1 < joined.size()) {
      const std::string pair = token.text + " " + joined[i + 1].text;
      if (std::find(kTwoWordMarks.begin(), kTwoWordMarks.end(), pair) != kTwoWordMarks.end()) {
        token.text = pair;
        token.end_ms = joined[i + 1].end_ms;
        token.confidence = std::min(token.confidence, joined[i + 1].confidence);
        ++i;
      }
    }
    token.text = dictation::push_token(stream_, token.text, token.confidence, token.start_ms);
    if (!token.text.empty()) {
      segment.tokens.push_back(std::move(token));
    }
    // The stream looks back at its last token only; the rest would grow
    // with the recording.
    if (stream_.tokens.size() > 1) {
      stream_.tokens.erase(stream_.tokens.begin(), stream_.tokens.end() - 1);
    }
  }
}

void format_transcript(Transcript& transcript) {
  TranscriptFormatter formatter;
  for (TranscriptSegment& segment : transcript.segments) {
    formatter.format(segment);
  }
}

std::vector<TranscriptLine> segment_lines(const TranscriptSegment& segment) {
  std::vector<TranscriptLine> lines;
  std::vector<dictation::DictationToken> pending;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  const auto flush = [&] {
    if (!pending.empty()) {
      lines.push_back(TranscriptLine{start, end, dictation::render_transcript(pending)});
      pending.clear();
    }
  };
  for (const TranscriptToken& token : segment.tokens) {
    if (token.text == "\n") {
      flush();
      continue;
    }
    if (pending.empty()) {
      start = token.start_ms;
    }
    end = token.end_ms;
    pending.push_back(dictation::DictationToken{token.text, token.start_ms, token.confidence});
    if (is_sentence_end(token.text)) {
      flush();
    }
  }
  // A pause ends a line too: without spoken marks a recording has no
  // sentences to go by.
  flush();
  return lines;
}

std::vector<TranscriptLine> transcript_lines(const Transcript& transcript) {
  std::vector<TranscriptLine> lines;
  for (const TranscriptSegment& segment : transcript.segments) {
    for (TranscriptLine& line : segment_lines(segment)) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace transcriber

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "dictation/dictation.hpp"

namespace dictation {
namespace {

struct SpokenMark {
  std::string_view spoken;  // lower case, as the recogniser spells it
  std::string_view mark;
};

constexpr SpokenMark kSpokenMarks[] = {
    {"comma", ","},
    {"period", "."},
    {"full stop", "."},
    {"question mark", "?"},
    {"exclamation mark", "!"},
    {"new line", "\n"},
};

// Only a full stop opens a new sentence here; a word after "!", "?" or a line
// break keeps the case it was spoken in.
bool starts_sentence(const DictationStream& stream) {
  return stream.tokens.empty() || stream.tokens.back().text.ends_with('.');
}

bool is_glued_mark(std::string_view text) {
  return text == "!" || text == "," || text == "." || text == "?";
}

}  // namespace

std::string push_token(DictationStream& stream, std::string_view word, float confidence,
                       std::uint64_t offset_ms) {
  const std::string_view trimmed = common::trim_white_space(word);
  if (trimmed.empty()) {
    return std::string();
  }
  std::string text(trimmed);
  if (stream.auto_capitalize && starts_sentence(stream)) {
    text = common::capitalize_first(text);
  }
  if (stream.spoken_punctuation) {
    // Compared after capitalisation, so a sentence that starts with a spoken
    // mark still yields the mark.
    const std::string folded = common::to_lower(text);
    for (const auto& entry : kSpokenMarks) {
      if (folded == entry.spoken) {
        text = entry.mark;
        break;
      }
    }
  }
  stream.tokens.push_back(DictationToken{text, offset_ms, confidence});
  return text;
}

void append_rendered(std::string& text, bool first, std::string_view token) {
  if (!first && !is_glued_mark(token) && !text.ends_with('\n')) {
    text += ' ';
  }
  text += token;
}

std::string render_transcript(std::span<const DictationToken> tokens) {
  std::string out;
  bool first = true;
  for (const auto& token : tokens) {
    append_rendered(out, first, token.text);
    first = false;
  }
  return out;
}

}  // namespace dictation

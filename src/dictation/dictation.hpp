#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

// The dictation token stream (spoken punctuation, sentence capitals) and the
// JSON payload built from it for a coding agent's tool interface. Nothing here
// keeps global state; a stream may be used by one thread at a time.
namespace dictation {

// One accepted word, after formatting.
struct DictationToken {
  std::string text;  // a word, possibly capitalised, or a single mark
  std::uint64_t offset_ms = 0;
  float confidence = 0.0f;  // 0 to 1
};

struct DictationStream {
  std::vector<DictationToken> tokens;
  bool auto_capitalize = true;     // capital first letter at a sentence start
  bool spoken_punctuation = true;  // "comma", "period", "new line"... become marks
};

// Trims Unicode white space from `word`, capitalises its first character when
// it starts a sentence (no tokens yet, or the last token ends with "."),
// turns a spoken punctuation form into its mark, appends the token and
// returns its text. A word that is empty after trimming returns "" and leaves
// the stream unchanged. Never fails.
std::string push_token(DictationStream& stream, std::string_view word, float confidence,
                       std::uint64_t offset_ms);

// The tokens joined into text: ",", ".", "?" and "!" glued to what precedes
// them, every other token after one space unless the text so far ends with a
// line break. No tokens give "".
std::string render_transcript(std::span<const DictationToken> tokens);

// Appends `token` to `text` as render_transcript joins it; `first` when it
// is the first token of the text.
void append_rendered(std::string& text, bool first, std::string_view token);

// The payload of a token sequence taken one token at a time, so that a long
// one need not be kept whole: only the rendered text, the running 32-bit sum
// of the confidences and the count are held.
class VoicePayloadBuilder {
 public:
  void add(const DictationToken& token);
  // What build_voice_payload gives for every token added so far.
  nlohmann::json build() const;

 private:
  std::string transcript_;
  float confidence_sum_ = 0.0f;
  std::uint64_t count_ = 0;
};

// The six-member payload object (average_confidence, protocol, token_count,
// transcript, type, version). The average is summed and divided in 32-bit
// floats, 1.0 for no tokens and null when not finite. Never fails; the
// transcript is stored as it is, even when it is not UTF-8.
nlohmann::json build_voice_payload(std::span<const DictationToken> tokens);

// `payload` as pretty JSON text: two-space indentation, members in key order,
// numbers as the shortest decimal that reads back as the same double, no final
// line break. Fails when a string is not valid UTF-8.
base::Result<std::string> write_voice_payload(const nlohmann::json& payload);

// The --dictate mode: pushes the built-in words, printing each token as it is
// accepted, then prints the rendered dictation. With `transcript`, the
// rendered text and a line break go there alone instead of being printed on
// `out`. Never fails.
void run_dictation_demo(std::ostream& out, std::ostream* transcript = nullptr);

// Prints the status line and the payload of `tokens` on `out`, or, with
// `payload`, writes there the payload alone and a line break. When the payload
// cannot be written as JSON nothing is written and the error is returned.
base::Result<void> print_voice_payload(std::span<const DictationToken> tokens,
                                         std::ostream& out, std::ostream* payload = nullptr);

// The --mcp mode: the built-in spoken instruction through a stream, then
// print_voice_payload.
base::Result<void> run_voice_payload_demo(std::ostream& out, std::ostream* payload = nullptr);

}  // namespace dictation

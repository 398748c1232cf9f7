/*
 * Feeds two fixed word lists through a DictationStream to show the two outputs of the dictation
 * code: rendered text and a JSON payload. Each run builds its own stream, pushes the words in
 * order and only then renders the collected tokens. Order matters because push_token looks at the
 * previous token to decide on a capital.
 */
#include <cstdint>
#include <ostream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "dictation/dictation.hpp"

namespace dictation {
namespace {

struct SpokenWord {
  std::string_view word;
  float confidence;
  std::uint64_t offset_ms;
};

constexpr float kDictationConfidence = 0.98f;

// "period" and "exclamation mark" are spoken marks, so the list renders as: Patient presented with
// acute symptoms. Vitals are stable! The capital in "Vitals" comes from the full stop before it.
constexpr SpokenWord kDictationWords[] = {
    {"patient", kDictationConfidence, 0},
    {"presented", kDictationConfidence, 300},
    {"with", kDictationConfidence, 600},
    {"acute", kDictationConfidence, 900},
    {"symptoms", kDictationConfidence, 1200},
    {"period", kDictationConfidence, 1500},
    {"vitals", kDictationConfidence, 1800},
    {"are", kDictationConfidence, 2100},
    {"stable", kDictationConfidence, 2400},
    {"exclamation mark", kDictationConfidence, 2700},
};

constexpr SpokenWord kInstructionWords[] = {
    {"refactor", 0.99f, 100}, {"this", 0.98f, 200},      {"function", 0.99f, 300},
    {"to", 0.97f, 400},       {"use", 0.98f, 500},       {"zero-copy", 0.99f, 600},
    {"simd", 0.99f, 700},
};

}  // namespace

void run_dictation_demo(std::ostream& out, std::ostream* transcript) {
  out << "\xE2\x8C\xA8\xEF\xB8\x8F [RC8.1] Initializing Ultra-Lightweight Micro-Dictation Bar...\n";
  out << "   \xE2\x94\x9C\xE2\x94\x80 Memory Footprint: <15 MB RAM\n";
  out << "   \xE2\x94\x9C\xE2\x94\x80 Hotkey Listener:  Global [Alt+Space]\n";
  out << "   \xE2\x94\x9C\xE2\x94\x80 Auto-Formatting: Active (Punctuation + Capitalization)\n\n";

  DictationStream stream;
  for (const auto& spoken : kDictationWords) {
    // The echo puts a space after every token, marks included, so it shows "symptoms . Vitals"
    // where the rendered text has "symptoms. Vitals".
    out << push_token(stream, spoken.word, spoken.confidence, spoken.offset_ms) << ' ';
  }
  if (transcript != nullptr) {
    out << "\n\n";
    *transcript << render_transcript(stream.tokens) << '\n';
  } else {
    out << "\n\n\xF0\x9F\x93\x84 Final Rendered Dictation Output:\n"
        << '"' << render_transcript(stream.tokens) << "\"\n\n";
  }
  out << "\xE2\x9C\x85 Dictation engine ready for system-wide background hooking.\n";
}

base::Result<void> print_voice_payload(std::span<const DictationToken> tokens,
                                         std::ostream& out, std::ostream* payload) {
  // Serialising comes before any output, so a failure returns here with both streams untouched.
  QM_TRY_ASSIGN(const std::string text, write_voice_payload(build_voice_payload(tokens)));
  if (payload != nullptr) {
    *payload << text << '\n';
    return {};
  }
  out << "\xE2\x9A\xA1 [RC8.2] Native Voice MCP Payload Generated:\n" << text << '\n';
  return {};
}

base::Result<void> run_voice_payload_demo(std::ostream& out, std::ostream* payload) {
  DictationStream stream;
  for (const auto& spoken : kInstructionWords) {
    // The returned text is dropped because the payload is built from stream.tokens.
    push_token(stream, spoken.word, spoken.confidence, spoken.offset_ms);
  }
  return print_voice_payload(stream.tokens, out, payload);
}

}  // namespace dictation

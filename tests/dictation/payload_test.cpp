/*
 * Tests how a list of dictated tokens becomes the voice payload JSON, from word pushing through
 * building and writing to printing. Expected texts are spelled out by hand in payload_text, so key
 * order, indentation and digits are pinned byte for byte. Most payloads are also fed to a Python
 * interpreter through read_back, whose output must equal read_back_lines; that gives a second JSON
 * reader's opinion on escapes and numbers. The remaining tests compare the writer's layout with
 * the library's, feed it invalid UTF-8, and check the printed status line.
 */
#include <bit>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/dictation.hpp"
#include "support/process.hpp"

namespace {

using dictation::build_voice_payload;
using dictation::DictationStream;
using dictation::DictationToken;
using dictation::print_voice_payload;
using dictation::push_token;
using dictation::write_voice_payload;
using nlohmann::json;

// Python's json module reads the texts back on its own: members in the order
// written, strings as UTF-8 hex, numbers as Python's shortest repr, one block
// per text. Control characters inside strings and NaN/Infinity are rejected.
// Texts are separated by NUL bytes, which JSON text never holds raw.
constexpr const char* kReadBack = R"(
import json, sys
def reject(name):
    raise ValueError(name)
for text in sys.stdin.buffer.read().split(b'\0'):
    pairs = json.loads(text, object_pairs_hook=lambda p: p, parse_constant=reject)
    for key, value in pairs:
        if isinstance(value, str):
            print(key, 'str', value.encode('utf-8').hex())
        else:
            print(key, type(value).__name__, repr(value))
    print('--')
)";

// One interpreter for many texts: starting it costs far more than parsing.
std::vector<std::string> read_back(const std::vector<std::string>& texts) {
  testing_support::ProcessOptions options;
  for (const auto& text : texts) {
    // The separator is added only once something has been collected, so the first text must not be
    // empty or the block count comes out one short.
    if (!options.stdin_text.empty()) {
      options.stdin_text += '\0';
    }
    options.stdin_text += text;
  }
  const auto r = testing_support::run_process({"python3", "-c", kReadBack}, options);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure the
  // blocks printed so far are still returned.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> blocks;
  std::string::size_type from = 0;
  // The marker cannot turn up inside a payload's block, since string values arrive as hex. Each
  // block keeps the newline of its last line, as read_back_lines does, and the 3 skipped
  // characters are the marker itself.
  for (auto end = r.out.find("--\n"); end != std::string::npos; end = r.out.find("--\n", from)) {
    blocks.push_back(r.out.substr(from, end - from));
    from = end + 3;
  }
  return blocks;
}

std::string read_back(const std::string& text) {
  const auto blocks = read_back(std::vector<std::string>{text});
  // A wrong number of blocks becomes a text such as "<0 blocks>", which shows up in the caller's
  // comparison instead of indexing an empty vector.
  return blocks.size() == 1 ? blocks[0] : "<" + std::to_string(blocks.size()) + " blocks>";
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: where char is signed, 0xC3 would be negative and the shift would
  // index before the table. Here it gives "c3".
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// What read_back prints for a payload with these values.
std::string read_back_lines(const std::string& average, std::uint64_t count,
                            const std::string& transcript) {
  // Only "null" reads back as None. Any other average must be written the way Python's repr prints
  // it, so a whole number needs its ".0", or the type would come back as int.
  const bool is_null = average == "null";
  return "average_confidence " + std::string(is_null ? "NoneType None" : "float " + average) +
         "\nprotocol str " + hex("mcp") + "\ntoken_count int " + std::to_string(count) +
         "\ntranscript str " + hex(transcript) + "\ntype str " + hex("voice_prompt_injection") +
         "\nversion str " + hex("1.0") + "\n";
}

std::string payload_text(const std::string& average, std::uint64_t count,
                         const std::string& transcript_json) {
  // Both average and transcript_json go in verbatim, so the transcript must already be quoted and
  // escaped. Keys stand in alphabetical order and no newline follows the closing brace.
  return "{\n  \"average_confidence\": " + average + ",\n  \"protocol\": \"mcp\",\n" +
         "  \"token_count\": " + std::to_string(count) + ",\n  \"transcript\": " +
         transcript_json + ",\n  \"type\": \"voice_prompt_injection\",\n" +
         "  \"version\": \"1.0\"\n}";
}

// A literal's bytes, NUL characters included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the terminating NUL, hence N - 1. Building from the pointer alone would stop at the
  // first embedded NUL.
  return std::string(literal, N - 1);
}

// Fills the tokens directly, without push_token, so that only the confidences differ between
// cases.
std::vector<DictationToken> tokens_with(const std::vector<float>& confidences) {
  std::vector<DictationToken> tokens;
  for (const float c : confidences) {
    tokens.push_back(DictationToken{"w", 0, c});
  }
  return tokens;
}

TEST(VoicePayload, BuiltInInstruction) {
  DictationStream stream;
  const struct {
    const char* word;
    float confidence;
  } words[] = {{"refactor", 0.99f}, {"this", 0.98f}, {"function", 0.99f}, {"to", 0.97f},
               {"use", 0.98f},      {"zero-copy", 0.99f}, {"simd", 0.99f}};
  std::uint64_t offset = 100;
  for (const auto& w : words) {
    push_token(stream, w.word, w.confidence, offset);
    offset += 100;
  }
  // The words go in lower case, yet the transcript expected below starts with a capital.
  const json payload = build_voice_payload(stream.tokens);
  EXPECT_EQ(payload["version"], "1.0");  // a string, not a number
  // The text would read 7 for a signed integer too, so only this check sees the stored type.
  EXPECT_TRUE(payload["token_count"].is_number_unsigned());
  const auto text = write_voice_payload(payload);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, payload_text("0.9842856526374817", 7,
                                "\"Refactor this function to use zero-copy simd\""));
  EXPECT_EQ(read_back(*text), read_back_lines("0.9842856526374817", 7,
                                              "Refactor this function to use zero-copy simd"));
}

// With no tokens the average is 1.0, not the null that a 0/0 quotient would give, and the
// transcript is an empty string.
TEST(VoicePayload, NoTokens) {
  const auto text = write_voice_payload(build_voice_payload({}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, payload_text("1.0", 0, "\"\""));
  EXPECT_EQ(read_back(*text), read_back_lines("1.0", 0, ""));
}

TEST(VoicePayload, EscapesTheTranscript) {
  DictationStream stream;
  // The spoken "new line" turns into a newline character that keeps the space before it but gets
  // none after it. The literal is split after \x1F because the following "de" would otherwise be
  // read as more hex digits.
  const std::string words[] = {
      "na\xC3\xAFve", "say", "\"quoted\"", "back\\slash", "new line",
      bytes("bell\x07tab\tcr\rff\fbs\bunit\x1F" "del\x7F" "nul\0end"),
      "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& word : words) {
    // Eight times 0.5 sums to exactly 4, so the average is 0.5 without rounding.
    push_token(stream, word, 0.5f, 0);
  }
  const std::string transcript =
      bytes("Na\xC3\xAFve say \"quoted\" back\\slash \nbell\x07tab\tcr\rff\fbs\bunit\x1F"
            "del\x7F" "nul\0end \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
  // Pins the transcript first, so that a mismatch further down can only come from building or
  // writing the JSON.
  ASSERT_EQ(dictation::render_transcript(stream.tokens), transcript);

  const auto text = write_voice_payload(build_voice_payload(stream.tokens));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, payload_text("0.5", 8,
                                "\"Na\xC3\xAFve say \\\"quoted\\\" back\\\\slash \\nbell\\u0007"
                                "tab\\tcr\\rff\\fbs\\bunit\\u001fdel\x7Fnul\\u0000end "
                                "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""));
  EXPECT_EQ(read_back(*text), read_back_lines("0.5", 8, transcript));
}

// Confidences are summed in token order and divided in 32-bit floats; the
// quotient is widened and written as the shortest decimal that reads back.
TEST(VoicePayload, AverageConfidenceInThirtyTwoBitSteps) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Floats near 1e8 lie 8 apart, so 1e8 + 1 rounds back to 1e8; with the large values first they
  // cancel and the 1 survives. The small and large single values straddle the points where the
  // notation switches: 1e15 is still written plainly, 1e16 with an exponent.
  const struct {
    std::vector<float> confidences;
    const char* printed;
  } cases[] = {
      // 6.8899993896484375f / 7.0f; in 64-bit steps the figure would differ.
      {{0.99f, 0.98f, 0.99f, 0.97f, 0.98f, 0.99f, 0.99f}, "0.9842856526374817"},
      {{1.0f}, "1.0"},
      {{0.98f}, "0.9800000190734863"},
      {{1e8f, 1.0f, -1e8f}, "0.0"},                 // the 1 is lost in the first sum
      {{1e8f, -1e8f, 1.0f}, "0.3333333432674408"},  // 1.0f / 3.0f
      {{-0.5f}, "-0.5"},
      // The JSON library's own writer gives 0.25000041723251343 and
      // 0.007813466712832451 here: one digit more than needed.
      {{std::bit_cast<float>(0x3E80000Eu)}, "0.2500004172325134"},
      {{std::bit_cast<float>(0x3C00040Eu)}, "0.00781346671283245"},
      {{1e-5f}, "9.999999747378752e-06"},
      {{1e-4f}, "9.999999747378752e-05"},
      {{1e15f}, "999999986991104.0"},
      {{1e16f}, "1.0000000272564224e+16"},
      {{1e20f}, "1.0000000200408773e+20"},
      // Not finite: null.
      {{kInf}, "null"},
      {{std::numeric_limits<float>::quiet_NaN()}, "null"},
      {{kInf, -kInf}, "null"},
      {{kMax, kMax}, "null"},  // the 32-bit sum overflows
  };
  std::vector<std::string> texts;
  std::vector<std::string> want_read_back;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    const auto tokens = tokens_with(c.confidences);
    const auto text = write_voice_payload(build_voice_payload(tokens));
    ASSERT_TRUE(text);
    const std::string transcript = dictation::render_transcript(tokens);
    EXPECT_EQ(*text, payload_text(c.printed, tokens.size(), json(transcript).dump()));
    // Texts and expectations are gathered in the same order and compared after the loop, so one
    // interpreter run serves all cases.
    texts.push_back(*text);
    want_read_back.push_back(read_back_lines(c.printed, tokens.size(), transcript));
  }
  EXPECT_EQ(read_back(texts), want_read_back);
}

// Apart from numbers, the writer lays values out exactly as the library's
// pretty form does.
TEST(WriteVoicePayload, MatchesTheLibraryLayout) {
  // A brace list whose elements are all pairs starting with a string becomes an object, any other
  // an array. The doubles are ones for which both writers choose the same digits, unlike the
  // 0.25000041723251343 case above.
  const json values[] = {
      json::object(),
      json::array(),
      json(5),
      json("x\ny"),
      json{{"b", {1, -2, true, false, nullptr, "s\"", json::array(), json::object()}},
           {"a", {{"x", 0.5}, {"y", {{"z", 1.0}, {"w", json::array({json::array()})}}}}},
           {"c", std::numeric_limits<std::uint64_t>::max()},
           {"d", std::numeric_limits<std::int64_t>::min()},
           {"e", -0.0},
           {"f", 1e-5},
           {"g", 123.25},
           {"h", 1e300},
           {"\xC3\xA9\t", "key escaped"}},
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    const auto text = write_voice_payload(value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, value.dump(2));
  }
}

TEST(WriteVoicePayload, InvalidUtf8IsAnErrorNotAnAbort) {
  const char* const texts[] = {
      "\xFF",
      "caf\xC3",          // truncated sequence
      "\xED\xA0\x80",     // surrogate
      "\xC0\xAF",         // overlong
      "ok \xF4\x90\x80\x80",  // beyond U+10FFFF
  };
  for (const char* text : texts) {
    // Shown as hex because the raw bytes are not valid text.
    SCOPED_TRACE(hex(text));
    std::ostringstream out;
    // The valid first token means the bad bytes sit in the middle of the transcript, after output
    // could already have begun.
    const std::vector<DictationToken> tokens{{"Fine", 0, 1.0f}, {text, 300, 1.0f}};
    const auto result = print_voice_payload(tokens, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to write the voice payload as JSON");
    // Stops the test before causes[0] is read from an empty list.
    ASSERT_EQ(result.error().causes.size(), 1u);
    // 316 is the JSON library's error number for invalid UTF-8 met while serializing; its
    // exception has to arrive as a cause in the result.
    EXPECT_NE(result.error().causes[0].find("type_error.316"), std::string::npos)
        << result.error().causes[0];
    EXPECT_EQ(out.str(), "");  // nothing half-printed
  }
  // Keys are held to the same rule as values.
  const auto bad_key = write_voice_payload(json{{"ok", 1}, {"\xFF", 2}});
  EXPECT_FALSE(bad_key);
}

TEST(PrintVoicePayload, StatusLineThenPayload) {
  std::ostringstream out;
  ASSERT_TRUE(print_voice_payload({}, out));
  // The leading bytes are the UTF-8 form of U+26A1. The final newline comes from printing, since
  // the written payload has none.
  EXPECT_EQ(out.str(), "\xE2\x9A\xA1 [RC8.2] Native Voice MCP Payload Generated:\n" +
                           payload_text("1.0", 0, "\"\"") + "\n");
}

}  // namespace

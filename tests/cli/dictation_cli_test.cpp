// Runs the built program in the dictation and voice payload modes.

#include <gtest/gtest.h>

#include "cli_expect.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::run_process;
using testing_support::run_program;
using testing_support::ScopedTempDir;

// Checks the fixed output of --dictate and --mcp byte for byte, then hands the payload to Python
// as a second JSON reader. Since both modes ignore further arguments, one expected text serves
// several command lines. The payload is held apart from its caption and joined to it for the full
// output, which the Python test requires to be exact before it cuts the JSON out.
const std::string kDictation =
    "\xE2\x8C\xA8\xEF\xB8\x8F [RC8.1] Initializing Ultra-Lightweight Micro-Dictation Bar...\n"
    "   \xE2\x94\x9C\xE2\x94\x80 Memory Footprint: <15 MB RAM\n"
    "   \xE2\x94\x9C\xE2\x94\x80 Hotkey Listener:  Global [Alt+Space]\n"
    "   \xE2\x94\x9C\xE2\x94\x80 Auto-Formatting: Active (Punctuation + Capitalization)\n\n"
    "Patient presented with acute symptoms . Vitals are stable ! "
    "\n\n\xF0\x9F\x93\x84 Final Rendered Dictation Output:\n"
    "\"Patient presented with acute symptoms. Vitals are stable!\"\n\n"
    "\xE2\x9C\x85 Dictation engine ready for system-wide background hooking.\n";

// The keys stand in alphabetical order, and the printed text must keep that order. The token_count
// of 7 equals the number of words in the transcript, with zero-copy taken as one.
const std::string kPayload =
    "{\n"
    "  \"average_confidence\": 0.9842856526374817,\n"
    "  \"protocol\": \"mcp\",\n"
    "  \"token_count\": 7,\n"
    "  \"transcript\": \"Refactor this function to use zero-copy simd\",\n"
    "  \"type\": \"voice_prompt_injection\",\n"
    "  \"version\": \"1.0\"\n"
    "}";

const std::string kPayloadOutput =
    "\xE2\x9A\xA1 [RC8.2] Native Voice MCP Payload Generated:\n" + kPayload + "\n";

TEST(DictationCli, PrintsBothModesByteForByte) {
  const struct {
    std::vector<std::string> args;
    const std::string& out;
  } cases[] = {
      {{"--dictate"}, kDictation},
      {{"--mcp"}, kPayloadOutput},
      // The modes take no arguments: whatever follows is ignored.
      {{"--dictate", "some.wav", "--patient-id", "x"}, kDictation},
      {{"--mcp", "--title", "T"}, kPayloadOutput},
      // The dictation mode is tested before the payload mode.
      {{"--mcp", "--dictate"}, kDictation},
      {{"--dictate", "--mcp"}, kDictation},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no file without --out
}

// Another JSON reader accepts the printed payload and finds the same values.
TEST(DictationCli, PayloadReadsBackWithPython) {
  const auto r = run_program({"--mcp"});
  // This has to stop the test on a mismatch: if the output held no brace, find would return npos
  // and substr would throw.
  ASSERT_EQ(r.out, kBanner + kPayloadOutput);
  testing_support::ProcessOptions options;
  // The final newline goes along with the JSON, whose readers accept trailing white space.
  options.stdin_text = r.out.substr(r.out.find('{'));
  const auto parsed = run_process(
      {"python3", "-c",
       "import json, sys\n"
       "d = json.loads(sys.stdin.buffer.read())\n"
       "print(sorted(d.items()))\n"},
      options);
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  // Sorting makes this check independent of key order, and Python's notation tells the number 7
  // from the string '1.0'.
  EXPECT_EQ(parsed.out,
            "[('average_confidence', 0.9842856526374817), ('protocol', 'mcp'), "
            "('token_count', 7), ('transcript', 'Refactor this function to use zero-copy simd'), "
            "('type', 'voice_prompt_injection'), ('version', '1.0')]\n");
}

}  // namespace

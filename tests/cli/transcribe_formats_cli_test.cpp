// Runs the transcription mode in each --format and reads every product back
// with a reader that is not ours: the W3C validator's WebVTT parser (npm,
// installed by scripts/install) and Python's srt and json modules.

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_expect.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "transcriber/recognizer.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::run_process;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::write_bytes;

// Both real-speech clips, a second of silence between them: two segments.
std::string two_clips() {
  std::vector<std::int16_t> samples;
  for (const char* name : {"sense_and_sensibility_01_austen_64kb-0870.wav",
                           "sense_and_sensibility_01_austen_64kb-0920.wav"}) {
    const std::string wav = read_bytes(testing_support::testdata_dir() / "speech" / name);
    // The samples start eight bytes after the chunk name: four for "data" itself and four for the
    // chunk's size. The size is not read, so the clips must have nothing after their samples, or
    // those bytes would become noise.
    const auto data = wav.find("data");
    for (std::size_t i = data + 8; i + 1 < wav.size(); i += 2) {
      // Samples are little-endian. The casts to unsigned char keep a byte of 0x80 or above from
      // being sign-extended and overwriting the other half: 0x34 then 0xFF gives 0xFF34, which is
      // -204 as a 16-bit value.
      samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) |
                                                  (static_cast<unsigned char>(wav[i + 1]) << 8)));
    }
    // 16000 zeros are one second at 16 kHz. They follow both clips, so the recording also ends in
    // a second of silence.
    samples.insert(samples.end(), 16000, 0);
  }
  return wav_test::pcm16_file(16000, 1, samples);
}

// Each subtitle reader prints one cue per line: start and end in
// milliseconds, then the text with its line breaks as "|".
constexpr const char* kWebVttReader = R"(
const {WebVTTParser} = require("webvtt-parser");
const text = require("fs").readFileSync(process.argv[1], "utf8");
const track = new WebVTTParser().parse(text, "subtitles/captions");
for (const e of track.errors) console.log("error: " + e.message + " at line " + e.line);
for (const cue of track.cues) {
  console.log(Math.round(cue.startTime * 1000) + " " + Math.round(cue.endTime * 1000) + " " +
              cue.text.replace(/\n/g, "|"));
}
)";

// This has to print exactly the same form as the WebVTT reader, rounding to whole milliseconds
// included, because the two outputs are compared as strings.
constexpr const char* kSubRipReader = R"(
import srt, sys
for cue in srt.parse(open(sys.argv[1], encoding="utf-8").read()):
    print(round(cue.start.total_seconds() * 1000), round(cue.end.total_seconds() * 1000),
          cue.content.replace("\n", "|"))
)";

// The words of the JSON product's segment texts, then those of its words as
// spoken, and its length.
constexpr const char* kJsonReader = R"(
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
print(" ".join(s["text"] for s in d["segments"]))
print(len([w for s in d["segments"] for w in s["words"]]))
print(d["duration_ms"])
)";

// The payload's members in order and its transcript.
constexpr const char* kPayloadReader = R"(
import json, sys
pairs = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=lambda p: p)
print(" ".join(key for key, _ in pairs))
d = dict(pairs)
print(d["protocol"], d["type"], d["version"], d["token_count"] > 0,
      0 < d["average_confidence"] <= 1)
print(d["transcript"])
)";

// The file goes last, which makes it argument 1 of the inline script both for "python3 -c" and for
// "node -e". NODE_PATH lets require find the parser outside the working directory. The check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value; a failed reader's
// output is still returned.
std::string run_reader(std::vector<std::string> argv, const fs::path& file) {
  argv.push_back(file.string());
  testing_support::ProcessOptions options;
  options.env_set["NODE_PATH"] =
      (testing_support::source_dir() / "build" / "test-tools" / "node_modules").string();
  const auto read = run_process(argv, options);
  EXPECT_EQ(read.status, 0) << read.err;
  return read.out;
}

// A final newline adds no empty line, so three printed lines give three elements; empty lines in
// between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The words of `text`, cue or line breaks taken as spaces.
std::string words_of(std::string text) {
  // After the replacement, reading word by word also folds runs of spaces, so "a  b|c\n" becomes
  // "a b c". Products that break their lines differently can then be compared.
  for (char& c : text) {
    c = c == '|' || c == '\n' ? ' ' : c;
  }
  std::istringstream in(text);
  std::string words;
  for (std::string word; in >> word;) {
    words += (words.empty() ? "" : " ") + word;
  }
  return words;
}

TEST(TranscribeFormats, EachFormatReadsBackWithAnIndependentReader) {
  if (!transcriber::recognizer_available()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  // An absent reader fails the test and does not skip it, since a skip would let the WebVTT check
  // drop out unnoticed.
  ASSERT_TRUE(fs::exists(testing_support::source_dir() / "build" / "test-tools" /
                         "node_modules" / "webvtt-parser"))
      << "the WebVTT reader is missing: run scripts/install";
  ScopedTempDir dir;
  write_bytes(dir.path() / "talk.wav", two_clips());
  // Runs the program once per format and stores what it wrote to standard output under
  // product.<format>, ready for a reader. With "--out -" the status lines go to standard error, so
  // the stored file is the product alone. The run takes place in the temporary folder, which is
  // why talk.wav is a bare name.
  const auto product = [&](const std::string& format) {
    const auto r = run_program({"--transcribe", "talk.wav", "--out", "-", "--format", format},
                               testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\xE2\x9C\x85 Transcription complete: "), std::string::npos);
    write_bytes(dir.path() / ("product." + format), r.out);
    return dir.path() / ("product." + format);
  };

  const std::string text = read_bytes(product("txt"));
  const std::string subrip = run_reader({"/usr/bin/python3", "-c", kSubRipReader}, product("srt"));
  const std::string webvtt = run_reader({"node", "-e", kWebVttReader}, product("vtt"));
  const auto json = lines_of(run_reader({"/usr/bin/python3", "-c", kJsonReader}, product("json")));
  const auto payload =
      lines_of(run_reader({"/usr/bin/python3", "-c", kPayloadReader}, product("mcp")));

  // Both subtitle readers see the same cues, in order, never overlapping,
  // at most two lines of 42 characters, 1 to 7 seconds on screen.
  EXPECT_EQ(webvtt, subrip);
  const auto cues = lines_of(subrip);
  // The silence between the clips has to split the speech, so a single cue would mean the pause
  // was missed.
  ASSERT_GE(cues.size(), 2U) << subrip;
  std::string cue_words;
  long previous_end = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    SCOPED_TRACE(cues[i]);
    std::istringstream in(cues[i]);
    long start = 0;
    long end = 0;
    in >> start >> end;
    std::string shown;
    // Skipping white space first drops the blank left after the end time; getline then takes the
    // rest of the line with its inner spaces.
    std::getline(in >> std::ws, shown);
    // A cue may start at the very moment the one before it ends, but not earlier.
    EXPECT_GE(start, previous_end);
    EXPECT_GT(end, start);
    EXPECT_LE(end - start, 7000);
    // The last cue is exempt from the one-second minimum, though not from the maximum of seven
    // seconds.
    if (i + 1 < cues.size()) {
      EXPECT_GE(end - start, 1000);
    }
    previous_end = end;
    std::string as_lines = shown;
    // The readers print line breaks as "|"; turning them back lets lines_of count the lines shown
    // on screen.
    std::replace(as_lines.begin(), as_lines.end(), '|', '\n');
    const auto shown_lines = lines_of(as_lines);
    EXPECT_LE(shown_lines.size(), 2U);
    for (const auto& line : shown_lines) {
      // size() counts bytes, so a line with non-ASCII letters is held to fewer than 42 characters.
      EXPECT_LE(line.size(), 42U);
    }
    cue_words += " " + shown;
  }

  // Every product holds the same words.
  ASSERT_FALSE(words_of(text).empty());
  EXPECT_EQ(words_of(cue_words), words_of(text));
  ASSERT_EQ(json.size(), 3U);
  EXPECT_EQ(words_of(json[0]), words_of(text));
  // The exact length in milliseconds, including the two seconds of added silence, so the trailing
  // silence counts as part of the recording.
  EXPECT_EQ(json[2], "15150");
  // The transcript is printed last, so exactly three lines also mean that it contains no line
  // break.
  ASSERT_EQ(payload.size(), 3U);
  // The reader keeps the members as pairs in file order, so this pins their order as well as their
  // names.
  EXPECT_EQ(payload[0], "average_confidence protocol token_count transcript type version");
  // The two "True" are Python's results for a token count above zero and an average confidence
  // above 0 and at most 1; the numbers themselves are left open.
  EXPECT_EQ(payload[1], "mcp voice_prompt_injection 1.0 True True");
  EXPECT_EQ(words_of(payload[2]), words_of(text));
}

TEST(TranscribeFormats, FormatWinsOverTheExtensionAndUnknownNamesAreRefused) {
  if (!transcriber::recognizer_available()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  ScopedTempDir dir;
  write_bytes(dir.path() / "talk.wav", two_clips());
  const auto given = run_program({"--transcribe", "talk.wav", "--out", "t.json", "--format", "srt"},
                                 testing_support::in_dir(dir.path()));
  ASSERT_EQ(given.status, 0) << given.err;
  // The content is SubRip although the file is called t.json: --format decides and the name is
  // left as given.
  EXPECT_EQ(read_bytes(dir.path() / "t.json").rfind("1\n00:00:", 0), 0U);

  // An extension of no product, or none at all, gives the plain transcript.
  const auto plain = run_program({"--transcribe", "talk.wav", "--out", "-"},
                                 testing_support::in_dir(dir.path()));
  const auto other = run_program({"--transcribe", "talk.wav", "--out", "t.md"},
                                 testing_support::in_dir(dir.path()));
  ASSERT_EQ(other.status, 0) << other.err;
  // Comparing with a run to standard output shows that the ".md" fallback is the same plain
  // transcript.
  EXPECT_EQ(read_bytes(dir.path() / "t.md"), plain.out);

  const auto refused = run_program({"--transcribe", "talk.wav", "--out", "r.txt", "--format", "mp3"},
                                   testing_support::in_dir(dir.path()));
  // Only the banner is printed, without an announcement, so the format is checked before
  // transcription starts. As with other mistakes on the command line the status is 0, and r.txt
  // must not be created.
  EXPECT_EQ(refused.out, testing_support::kBanner);
  EXPECT_EQ(refused.err, "\xE2\x9D\x8C Unknown format 'mp3' for --transcribe; use txt, srt, vtt, "
                         "json or mcp\n");
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "r.txt"));
}

}  // namespace

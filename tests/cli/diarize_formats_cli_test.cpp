// Runs the diarization mode with --out in each format and reads every file
// back with a reader that is not ours: the W3C validator's WebVTT parser
// (npm, installed by scripts/install), Python's srt and json modules, and a
// column check of RTTM written from the format's description.

#include <gtest/gtest.h>

#include <sstream>

#include "cli_expect.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::run_process;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::write_bytes;

// Two turns: Speaker 1 from 0 to 1.5 s, Speaker 2 from 1.5 to 3 s.
std::string two_voices_file() {
  // 24000 samples are 1.5 s at 16000 Hz. Sign flips each 40 samples make 200 Hz, and flips each 20
  // samples make 400 Hz; the levels are 0.5 and 0.25.
  std::vector<std::int16_t> values;
  for (int i = 0; i < 24000; ++i) {
    values.push_back((i / 40) % 2 == 0 ? 16384 : -16384);
  }
  for (int i = 0; i < 24000; ++i) {
    values.push_back((i / 20) % 2 == 0 ? 8192 : -8192);
  }
  return wav_test::pcm16_file(16000, 1, values);
}

// With node -e the first extra argument is process.argv[1], here the file's path. Parser errors
// are printed too, so a file that is read with complaints still fails the comparison. The first
// child of a cue must be its voice tag, which prints as "v" and the speaker.
constexpr const char* kWebVttReader = R"(
const {WebVTTParser} = require("webvtt-parser");
const text = require("fs").readFileSync(process.argv[1], "utf8");
const track = new WebVTTParser().parse(text, "subtitles/captions");
for (const e of track.errors) console.log("error: " + e.message + " at line " + e.line);
for (const cue of track.cues) {
  const voice = cue.tree.children[0];
  console.log(cue.startTime + " " + cue.endTime + " " + voice.name + " " + voice.value);
}
)";

// Python's -c takes the place of sys.argv[0], so the path is sys.argv[1]. Times print as seconds,
// for example 1.5.
constexpr const char* kSubRipReader = R"(
import srt, sys
for cue in srt.parse(open(sys.argv[1], encoding="utf-8").read()):
    print(cue.start.total_seconds(), cue.end.total_seconds(), cue.content)
)";

// Printing the sorted keys makes an extra or missing key fail. The pitch is rounded to one
// decimal, while 0.5 and 0.25 are exact in binary and can be compared as they are.
constexpr const char* kJsonReader = R"(
import json, sys
for turn in json.load(open(sys.argv[1], encoding="utf-8")):
    print(sorted(turn), turn["speaker"], turn["start_ms"], turn["end_ms"],
          round(turn["pitch_hz"], 1), turn["rms"])
)";

// RTTM: one SPEAKER line per turn with ten blank-separated fields: type, file
// id, channel, onset and duration in seconds, orthography, speaker type,
// speaker name, confidence and lookahead time, the unused ones "<NA>".
std::string rttm_columns(const std::string& text) {
  // Returns a short summary with a line for each turn, or a description of the first bad line, so
  // a mismatch shows its cause in the test's output. Empty text gives an empty summary.
  std::istringstream lines(text);
  std::string line;
  std::string summary;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    // Splitting at blanks means that a space left inside a file id or speaker name adds a field,
    // and the count of ten fails.
    for (std::string field; fields >> field;) {
      f.push_back(field);
    }
    if (f.size() != 10 || f[0] != "SPEAKER" || f[2] != "1" || f[5] != "<NA>" ||
        f[6] != "<NA>" || f[8] != "<NA>" || f[9] != "<NA>") {
      return "bad line: " + line;
    }
    for (const auto& time : {f[3], f[4]}) {
      const auto dot = time.find('.');
      // "1.500" has its dot at index 1 and size 5, so 5 - 1 - 1 = 3 decimals, as required.
      if (dot == std::string::npos || time.size() - dot - 1 != 3) {
        return "not seconds with milliseconds: " + time;
      }
    }
    summary += f[1] + " " + f[3] + " " + f[4] + " " + f[7] + "\n";
  }
  return summary;
}

TEST(DiarizeFormats, EachFormatReadsBackWithAnIndependentReader) {
  const fs::path node_modules =
      testing_support::source_dir() / "build" / "test-tools" / "node_modules";
  // A missing reader fails the test instead of skipping it, so the WebVTT check can't drop out
  // unnoticed.
  ASSERT_TRUE(fs::exists(node_modules / "webvtt-parser"))
      << "the WebVTT reader is missing: run scripts/install";
  ScopedTempDir dir;
  write_bytes(dir.path() / "board meeting.wav", two_voices_file());
  // An empty reader means that the file is checked in this process. The upper-case turns.SRT shows
  // that the extension's case doesn't matter.
  const struct {
    const char* out;
    std::vector<std::string> reader;  // the file's path is appended
    std::string want;
  } cases[] = {
      {"turns.vtt",
       {"node", "-e", kWebVttReader},
       "0 1.5 v Speaker 1\n1.5 3 v Speaker 2\n"},
      {"turns.SRT",
       {"/usr/bin/python3", "-c", kSubRipReader},
       "0.0 1.5 Speaker 1\n1.5 3.0 Speaker 2\n"},
      {"turns.json",
       {"/usr/bin/python3", "-c", kJsonReader},
       "['end_ms', 'pitch_hz', 'rms', 'speaker', 'start_ms'] Speaker 1 0 1500 199.7 0.5\n"
       "['end_ms', 'pitch_hz', 'rms', 'speaker', 'start_ms'] Speaker 2 1500 3000 399.7 0.25\n"},
      {"turns.rttm", {}, "board_meeting 0.000 1.500 Speaker_1\nboard_meeting 1.500 1.500 Speaker_2\n"},
      {"turns.txt", {},
       "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n" +
           std::string(65, '=') + "\n" +
           "[00:00 - 00:01] Speaker 1    | Pitch: 199.7 Hz | RMS: 0.500\n"
           "[00:01 - 00:03] Speaker 2    | Pitch: 399.7 Hz | RMS: 0.250\n" +
           std::string(65, '=') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const auto r = run_program({"--diarize", "board meeting.wav", "--out", c.out},
                               testing_support::in_dir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path written = dir.path() / c.out;
    if (c.reader.empty()) {
      const std::string text = read_bytes(written);
      EXPECT_EQ(std::string(c.out).ends_with(".rttm") ? rttm_columns(text) : text, c.want);
      continue;
    }
    auto argv = c.reader;
    // The path must come last, because the reader scripts take it as their first argument.
    argv.push_back(written.string());
    testing_support::ProcessOptions options;
    // Node looks up the package through NODE_PATH, as the script given with -e has no node_modules
    // folder of its own to search.
    options.env_set["NODE_PATH"] = node_modules.string();
    const auto read = run_process(argv, options);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, c.want);
  }
}

TEST(DiarizeFormats, FormatOptionWinsOverTheExtensionAndReachesAPipe) {
  ScopedTempDir dir;
  const std::string recording = two_voices_file();
  write_bytes(dir.path() / "board meeting.wav", recording);
  const struct {
    const char* format;
    const char* extension;  // the file --out makes in that format
  } formats[] = {
      {"rttm", "rttm"}, {"json", "json"}, {"vtt", "vtt"}, {"srt", "srt"}, {"timeline", "txt"},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.format);
    const std::string by_extension = std::string("turns.") + f.extension;
    // Each pass writes this file before reading it, because an earlier pass may have left another
    // format under the name: the rttm pass fills turns.json with RTTM text.
    ASSERT_EQ(run_program({"--diarize", "board meeting.wav", "--out", by_extension},
                          testing_support::in_dir(dir.path()))
                  .status,
              0);
    const std::string want = read_bytes(dir.path() / by_extension);
    // To standard output, alone.
    const auto piped = run_program({"--diarize", "board meeting.wav", "--format", f.format,
                                    "--out", "-"},
                                   testing_support::in_dir(dir.path()));
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Equality with the file shows that no banner or status line reaches the pipe.
    EXPECT_EQ(piped.out, want);
    // To a file whose extension names another format.
    const std::string other = std::string(f.format) == "json" ? "turns.srt" : "turns.json";
    const auto filed = run_program({"--diarize", "board meeting.wav", "--out", other,
                                    "--format", f.format},
                                   testing_support::in_dir(dir.path()));
    EXPECT_EQ(filed.status, 0) << filed.err;
    EXPECT_EQ(read_bytes(dir.path() / other), want);
  }
  // Without --out, in place of the timeline among the status lines.
  const auto printed = run_program({"--diarize", "board meeting.wav", "--format", "rttm"},
                                   testing_support::in_dir(dir.path()));
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out,
            testing_support::kBanner +
                "\xF0\x9F\x91\xA5 [RC7.1] Performing Multi-Speaker Diarization on 'board "
                "meeting.wav'...\n" +
                read_bytes(dir.path() / "turns.rttm") +
                "\n\xE2\x9C\x85 Diarization identified 2 conversational turns.\n\n");
}

TEST(DiarizeFormats, RttmFileIdFromTheOptionElseTheNameElseStdin) {
  ScopedTempDir dir;
  const std::string recording = two_voices_file();
  write_bytes(dir.path() / "board meeting.wav", recording);
  // A file name loses its extension, but an id given as an option is kept whole apart from blanks:
  // "day 2.wav" becomes "day_2.wav". Blanks turn into underscores because RTTM fields are
  // separated by them.
  const struct {
    std::vector<std::string> args;
    bool from_standard_input;
    const char* id;
  } cases[] = {
      {{"--diarize", "board meeting.wav"}, false, "board_meeting"},
      {{"--diarize", "-"}, true, "stdin"},
      {{"--diarize", "-", "--file-id", "meeting-7"}, true, "meeting-7"},
      {{"--diarize", "board meeting.wav", "--file-id", "day 2.wav"}, false, "day_2.wav"},
      {{"--diarize", "-", "--file-id", ""}, true, "-"},  // a field is never empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto args = c.args;
    // With --out - the output is RTTM alone, so it can go straight to the column check.
    args.insert(args.end(), {"--format", "rttm", "--out", "-"});
    auto options = testing_support::in_dir(dir.path());
    options.stdin_text = c.from_standard_input ? recording : "";
    const auto r = run_program(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string id = c.id;
    EXPECT_EQ(rttm_columns(r.out),
              id + " 0.000 1.500 Speaker_1\n" + id + " 1.500 1.500 Speaker_2\n");
  }
}

TEST(DiarizeFormats, UnknownFormatIsAnArgumentError) {
  ScopedTempDir dir;
  write_bytes(dir.path() / "talk.wav", two_voices_file());
  // Format names are case-sensitive, unlike file extensions, so "RTTM" is refused. The valid
  // extension of t.rttm does not stand in for a bad or empty name.
  for (const char* name : {"mp3", "RTTM", ""}) {
    SCOPED_TRACE(name);
    const auto r = run_program({"--diarize", "talk.wav", "--format", name, "--out", "t.rttm"},
                               testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    // Only the banner appears: the format is refused before the recording is announced. The status
    // stays 0, so the message on standard error is what tells the user.
    EXPECT_EQ(r.out, testing_support::kBanner);
    EXPECT_EQ(r.err, "\xE2\x9D\x8C Unknown format '" + std::string(name) +
                         "' for --diarize; use rttm, json, vtt, srt or timeline\n");
    EXPECT_FALSE(fs::exists(dir.path() / "t.rttm"));

    // Sent to standard output, nothing is written either, and nothing says
    // it was.
    const auto piped = run_program({"--diarize", "talk.wav", "--format", name, "--out", "-"},
                                   testing_support::in_dir(dir.path()));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, testing_support::kBanner + "\xE2\x9D\x8C Unknown format '" +
                             std::string(name) +
                             "' for --diarize; use rttm, json, vtt, srt or timeline\n");
  }
}

}  // namespace

// Runs the built program in the diarization mode.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_expect.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::testdata_dir;
using testing_support::write_bytes;

// A full timeline is this head, one line for each turn and kRule; the tests append an empty line
// and the turn count. A recording without turns still prints head and rule.
const std::string kTimelineHead =
    "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n"
    "=================================================================\n";
const std::string kRule =
    "=================================================================\n";

// The path goes between the quotes unescaped, even when it holds a quote itself.
std::string announcement(const std::string& path) {
  return "\xF0\x9F\x91\xA5 [RC7.1] Performing Multi-Speaker Diarization on '" +
         path + "'...\n";
}

std::string count_line(int turns) {
  return "\xE2\x9C\x85 Diarization identified " + std::to_string(turns) +
         " conversational turns.\n\n";
}

// Square waves of ±0.5 at 200 Hz, then of ±0.25 at 400 Hz, 1.5 s each, as
// 16-bit PCM (both levels are exact), the same in each of `channels`.
std::string two_voices_file(int rate = 16000, std::uint16_t channels = 1) {
  // At 16000 Hz the window is 24000 samples and a half period is 40, so one cycle takes 80
  // samples, or 200 Hz. The rate should be a multiple of 800 to keep both frequencies exact; below
  // 800 the halved half period becomes zero and the second loop would divide by it.
  const int window = rate * 3 / 2;
  const int half_period = rate / 400;
  std::vector<std::int16_t> values;
  // The 600 half periods in a window have 599 sign changes between them, and 599 / 2 / 1.5 s =
  // 199.67, in line with the expected 199.7 Hz. The level 16384 / 32768 is 0.5, which is also the
  // RMS of a square wave.
  for (int i = 0; i < window; ++i) {
    values.push_back((i / half_period) % 2 == 0 ? 16384 : -16384);
  }
  for (int i = 0; i < window; ++i) {
    values.push_back((i / (half_period / 2)) % 2 == 0 ? 8192 : -8192);
  }
  std::vector<std::int16_t> frames;
  // Repeating each value once per channel gives interleaved frames with identical channels; the
  // duration stays the same.
  for (const std::int16_t v : values) {
    frames.insert(frames.end(), channels, v);
  }
  return wav_test::pcm16_file(static_cast<std::uint32_t>(rate), channels, frames);
}

// Each turn's RMS is that of its own samples.
const std::string kTwoVoicesTimeline =
    "[00:00 - 00:01] Speaker 1    | Pitch: 199.7 Hz | RMS: 0.500\n"
    "[00:01 - 00:03] Speaker 2    | Pitch: 399.7 Hz | RMS: 0.250\n";

TEST(DiarizeCli, PrintsTheTimelineAndTheTurnCount) {
  ScopedTempDir dir;
  // The path is shown exactly as given, quote and space included.
  const std::string name = "it's two voices.wav";
  write_bytes(dir.path() / name, two_voices_file());
  // A valid header with no frames is not an error: the run succeeds with 0 turns.
  write_bytes(dir.path() / "empty.wav", wav_test::pcm16_file(16000, 2, {}));
  const struct {
    std::vector<std::string> args;
    std::string path;
    std::string timeline;
    int turns;
  } cases[] = {
      {{"--diarize", name}, name, kTwoVoicesTimeline, 2},
      // Only the argument after the first --diarize counts.
      {{"extra", "--diarize", "empty.wav", "--diarize", name},
       "empty.wav",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The full output is compared, which also fixes the order: banner, announcement, timeline,
    // count. The 1.5 s border prints as 00:01 because times are cut to whole seconds.
    EXPECT_EQ(r.out, kBanner + announcement(c.path) + kTimelineHead +
                         c.timeline + kRule + "\n" + count_line(c.turns));
  }
}

// Copies of one recording with more channels print the mono copy's timeline:
// the channels of each frame are mixed before the windows are cut, so no turn
// ends after the recording does, in any format.
TEST(DiarizeCli, CopiesWithMoreChannelsGiveTheMonoTimeline) {
  ScopedTempDir dir;
  for (const std::uint16_t channels : {1, 2, 6}) {
    SCOPED_TRACE(channels);
    const std::string name = std::to_string(channels) + "ch.wav";
    write_bytes(dir.path() / name, two_voices_file(16000, channels));
    const auto r = run_program({"--diarize", name},
                               testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + announcement(name) + kTimelineHead +
                         kTwoVoicesTimeline + kRule + "\n" + count_line(2));
    // The same output name is used for each channel count, so the file read below must have been
    // replaced by this run. The file id is the recording's name without its extension, and the
    // last number is a duration: the second turn starts at 1.500 and lasts 1.500.
    const auto rttm = run_program({"--diarize", name, "--out", "turns.rttm"},
                                  testing_support::in_dir(dir.path()));
    EXPECT_EQ(rttm.status, 0);
    EXPECT_EQ(testing_support::read_bytes(dir.path() / "turns.rttm"),
              "SPEAKER " + std::to_string(channels) +
                  "ch 1 0.000 1.500 <NA> <NA> Speaker_1 <NA> <NA>\n"
                  "SPEAKER " + std::to_string(channels) +
                  "ch 1 1.500 1.500 <NA> <NA> Speaker_2 <NA> <NA>\n");
  }
}

// "-" reads the recording from standard input, under the rules of a file.
TEST(DiarizeCli, ReadsStandardInput) {
  // The 4000 Hz recording has the same durations and sign changes as the 16000 Hz one, so its
  // timeline is identical. The failing inputs differ in length: nothing at all is a read error,
  // while four bytes are enough to be judged as a wrong tag.
  const struct {
    std::string input;
    int status;
    std::string out_after_announcement;
    std::string err;
  } cases[] = {
      {two_voices_file(4000), 0,
       kTimelineHead + kTwoVoicesTimeline + kRule + "\n" + count_line(2), ""},
      {"", 1, "", "Error: Failed to read enough bytes.\n"},
      {"RIFX", 1, "", "Error: Ill-formed WAVE file: no RIFF tag found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    testing_support::ProcessOptions options;
    options.stdin_text = c.input;
    const auto r = run_program({"--diarize", "-"}, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kBanner + announcement("-") + c.out_after_announcement);
  }
}

// An RMS above 1 can only come from samples beyond ±1, so this case also pins that such values are
// reported without clamping. The turn is shorter than a second, so both its times print as 00:00.
TEST(DiarizeCli, AcceptsAFileFromOtherSoftware) {
  const auto path =
      (testdata_dir() / "wav" / "test-44100Hz-le-1ch-4bytes-early-eof.wav")
          .string();
  const auto r = run_program({"--diarize", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + announcement(path) + kTimelineHead +
                       "[00:00 - 00:00] Speaker 1    | Pitch:  50.0 Hz | "
                       "RMS: 7600.643\n" +
                       kRule + "\n" + count_line(1));
}

TEST(DiarizeCli, RejectedFilesEndTheRunWithTheirError) {
  ScopedTempDir dir;
  write_bytes(dir.path() / "text.wav", "not a wave file");
  // The format and data chunks are both present and only the rate is zero, so the error must come
  // from the rate and not from the missing samples; empty.wav above is accepted without any.
  write_bytes(dir.path() / "rate0.wav",
              wav_test::riff(
                  wav_test::chunk("fmt ", wav_test::Format().rate(0).body()) +
                  wav_test::chunk("data", "")));
  const std::string riffx =
      (testdata_dir() / "wav" / "test-8000Hz-be-3ch-5S-24bit.wav").string();
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {"absent.wav", "No such file or directory (os error 2)"},
      {".", "Is a directory (os error 21)"},
      {"text.wav", "Ill-formed WAVE file: no RIFF tag found"},
      {riffx, "Ill-formed WAVE file: no RIFF tag found"},
      {"rate0.wav", "Ill-formed WAVE file: sample rate is 0"},
      {(testdata_dir() / "wav" / "test-8000Hz-le-1ch-1byte-ulaw.wav").string(),
       "The wave format of the file is not supported."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Relative paths resolve in the temporary directory, where "." is the directory itself and
    // absent.wav does not exist.
    const auto r =
        run_program({"--diarize", c.path}, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    // The announcement comes before the file is judged, so it stays on standard output even when
    // the run fails, and no part of the timeline follows it.
    EXPECT_EQ(r.out, kBanner + announcement(c.path));
    EXPECT_EQ(r.err, std::string("Error: ") + c.error + "\n");
  }
}

}  // namespace

// Runs the built program in the diarization mode with --speakers.

#include <set>
#include <sstream>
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

// Runs the program with --diarize and --speakers and checks its exit status, standard output and
// standard error. The expected texts follow the order of the program's work: the count is checked
// first, then the announcement is printed, then the recording is read. So a refused count leaves
// only the banner on standard output, while a recording that cannot be parsed leaves the banner
// and the announcement.
std::string announcement(const std::string& path) {
  return "\xF0\x9F\x91\xA5 [RC7.1] Performing Multi-Speaker Diarization on '" + path + "'...\n";
}

std::string dialogue() { return (testdata_dir() / "voices" / "two_voices.wav").string(); }

// A count that is not one: an argument error, before the recording is read,
// and a run that ends normally, as every argument error does.
TEST(DiarizeSpeakersCli, RefusesWhatIsNoSpeakerCount) {
  // 0 and 65 lie just outside the accepted range of 1 to 64, and 99999999999 does not fit in 32
  // bits, so a number too large to convert must end in the same message as one out of range.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--speakers", "0"}, "\xE2\x9D\x8C Invalid speaker count '0' for --speakers; use auto or a number from 1 to 64\n"},
      {{"--speakers", "two"}, "\xE2\x9D\x8C Invalid speaker count 'two' for --speakers; use auto or a number from 1 to 64\n"},
      {{"--speakers", "65"}, "\xE2\x9D\x8C Invalid speaker count '65' for --speakers; use auto or a number from 1 to 64\n"},
      {{"--speakers", "-2"}, "\xE2\x9D\x8C Invalid speaker count '-2' for --speakers; use auto or a number from 1 to 64\n"},
      {{"--speakers", ""}, "\xE2\x9D\x8C Invalid speaker count '' for --speakers; use auto or a number from 1 to 64\n"},
      {{"--speakers", "99999999999"}, "\xE2\x9D\x8C Invalid speaker count '99999999999' for --speakers; use auto or a number from 1 to 64\n"},
      {{"--speakers"}, "\xE2\x9D\x8C Missing speaker count for --speakers; use auto or a number from 1 to 64\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The recording need not exist: a program that went on to it before checking the count would
    // print the announcement too, and the comparison with the bare banner would fail.
    std::vector<std::string> args = {"--diarize", "missing.wav"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_program(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kBanner);
  }
}

// Each format carries the voices' numbers; two voices speak in the dialogue.
TEST(DiarizeSpeakersCli, LabelsTurnsByVoiceInEveryFormat) {
  ScopedTempDir dir;
  for (const std::string asked : {"auto", "2"}) {
    SCOPED_TRACE(asked);
    const auto rttm = run_program({"--diarize", dialogue(), "--speakers", asked, "--out",
                                   (dir.path() / "turns.rttm").string()});
    EXPECT_EQ(rttm.status, 0);
    EXPECT_EQ(rttm.err, "");
    std::set<std::string> speakers;
    std::istringstream lines(testing_support::read_bytes(dir.path() / "turns.rttm"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> field;
      for (std::string f; fields >> f;) {
        field.push_back(f);
      }
      // The line is split at white space, so a label with a space in it, like the one expected in
      // WebVTT below, would give 11 fields. The assertion also guards the reads of field[1] and
      // field[7].
      ASSERT_EQ(field.size(), 10U) << line;
      EXPECT_EQ(field[1], "two_voices");
      speakers.insert(field[7]);
    }
    // The set drops repeats, so the four turns shrink to two names; an empty file or a third voice
    // fails here.
    EXPECT_EQ(speakers, (std::set<std::string>{"Speaker_1", "Speaker_2"}));
    EXPECT_NE(rttm.out.find("\xE2\x9C\x85 Diarization identified 4 conversational turns from 2 "
                            "speakers.\n\n"),
              std::string::npos)
        << rttm.out;
  }
  const auto vtt = run_program({"--diarize", dialogue(), "--speakers", "auto", "--format", "vtt",
                                "--out", "-"});
  EXPECT_EQ(vtt.status, 0);
  EXPECT_NE(vtt.out.find("WEBVTT"), std::string::npos);
  EXPECT_NE(vtt.out.find("<v Speaker 2>Speaker 2</v>"), std::string::npos) << vtt.out;
  const auto timeline = run_program({"--diarize", dialogue(), "--speakers", "auto"});
  EXPECT_EQ(timeline.status, 0);
  EXPECT_NE(timeline.out.find("] Speaker 2    | Pitch: "), std::string::npos) << timeline.out;
}

// A recording without speech gives a clear result, not an invented speaker.
TEST(DiarizeSpeakersCli, SaysSoWhenNobodySpeaks) {
  ScopedTempDir dir;
  // 32000 zero samples in one channel at 16 kHz make two seconds of pure silence.
  write_bytes(dir.path() / "quiet.wav",
              wav_test::pcm16_file(16000, 1, std::vector<std::int16_t>(16000 * 2, 0)));
  const auto r = run_program({"--diarize", "quiet.wav", "--speakers", "auto"},
                             testing_support::in_dir(dir.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The two rules of 65 signs follow each other directly because no turn is listed between them.
  EXPECT_EQ(r.out, kBanner + announcement("quiet.wav") +
                       "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n" +
                       std::string(65, '=') + "\n" + std::string(65, '=') + "\n\n" +
                       "\xE2\x9C\x85 Diarization identified 0 conversational turns: no speech "
                       "was found.\n\n");
}

TEST(DiarizeSpeakersCli, ReportsAnUnreadableRecording) {
  ScopedTempDir dir;
  // These four bytes do not start with the RIFF tag. The count of 3 is valid, so the run gets past
  // its arguments and fails on the recording with status 1, where a refused count ends with 0.
  write_bytes(dir.path() / "bad.wav", "RIFX");
  const auto r = run_program({"--diarize", "bad.wav", "--speakers", "3"},
                             testing_support::in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Ill-formed WAVE file: no RIFF tag found\n");
  EXPECT_EQ(r.out, kBanner + announcement("bad.wav"));
}

}  // namespace

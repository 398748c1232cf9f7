// Runs the built program in the transcription mode with --speakers: every
// cue, line and segment of a two-voice dialogue is checked against the
// dialogue's true turns.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/audio.hpp"
#include "cli_expect.hpp"
#include "fake_ffmpeg.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "transcriber/recognizer.hpp"

namespace {

using testing_support::kBanner;
using testing_support::read_bytes;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::testdata_dir;

// Two synthetic voices taking turns, with their true turns as RTTM.
std::string dialogue() { return (testdata_dir() / "voices" / "two_voices.wav").string(); }

// Used both for the true turns and for what the program labelled, with times in milliseconds from
// the start of the recording, so the two can be laid over each other.
struct Stretch {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string speaker;
};

std::vector<Stretch> true_turns() {
  std::vector<Stretch> turns;
  std::istringstream lines(read_bytes(testdata_dir() / "voices" / "two_voices.rttm"));
  std::string type, file, channel, na1, na2, name;
  double onset = 0;
  double duration = 0;
  // Eight fields are read by position and the speaker's name is the last of them; the getline
  // below drops what remains, so the next round starts on a new line.
  while (lines >> type >> file >> channel >> onset >> duration >> na1 >> na2 >> name) {
    std::string rest;
    std::getline(lines, rest);
    // Seconds become whole milliseconds by rounding, and the end is rounded from the sum: onset
    // 1.25 and duration 2.5 give 1250 to 3750. Truncating could lose a millisecond to
    // floating-point error.
    turns.push_back({static_cast<std::uint64_t>(std::lround(onset * 1000)),
                     static_cast<std::uint64_t>(std::lround((onset + duration) * 1000)), name});
  }
  return turns;
}

// Each labelled stretch lies mostly in a true turn, and the labels stand for
// the true speakers one to one, numbered as they first speak.
void expect_labels_follow_the_true_turns(const std::vector<Stretch>& labelled,
                                         std::size_t speakers) {
  const auto truth = true_turns();
  ASSERT_FALSE(labelled.empty());
  std::map<std::string, std::string> label_of;  // true speaker to label
  std::set<std::string> labels;
  for (const Stretch& stretch : labelled) {
    SCOPED_TRACE(std::to_string(stretch.start_ms) + "-" + std::to_string(stretch.end_ms) + " " +
                 stretch.speaker);
    std::uint64_t best = 0;
    std::string speaker;
    for (const Stretch& turn : truth) {
      // The overlap runs from the later start to the earlier end: a turn of 1000-3000 and a
      // stretch of 2500-4000 share 2500-3000, or 500 ms. The times are unsigned, so to > from has
      // to be tested before subtracting, or a pair that doesn't touch would wrap to a huge
      // overlap.
      const std::uint64_t from = std::max(turn.start_ms, stretch.start_ms);
      const std::uint64_t to = std::min(turn.end_ms, stretch.end_ms);
      // The longest overlap with a single turn decides; overlaps with several turns of one speaker
      // are not added up. On a tie the earlier turn stays.
      if (to > from && to - from > best) {
        best = to - from;
        speaker = turn.speaker;
      }
    }
    ASSERT_FALSE(speaker.empty()) << "in no true turn";
    // When one speaker was asked for, both voices must carry "Speaker 1". Otherwise a voice seen
    // before keeps its label and a new one gets the next number, so the first voice heard is 1 and
    // the second 2. This relies on the stretches arriving in time order.
    const std::string want_label = speakers == 1 ? "Speaker 1"
                                   : label_of.contains(speaker)
                                       ? label_of[speaker]
                                       : "Speaker " + std::to_string(label_of.size() + 1);
    // emplace leaves an existing entry alone, so a voice keeps the label from its first stretch.
    label_of.emplace(speaker, want_label);
    EXPECT_EQ(stretch.speaker, want_label);
    labels.insert(stretch.speaker);
  }
  // Catches a run in which one of the voices never appears, which the checks inside the loop would
  // not notice.
  EXPECT_EQ(labels.size(), speakers);
}

// Reads fixed columns, so hours must be present with two digits: "01:02:03.456" gives ((1 * 60 +
// 2) * 60 + 3) * 1000 + 456 = 3723456. The separators are not checked, and a short "mm:ss.ttt"
// form would be misread.
std::uint64_t timecode_ms(const std::string& text) {
  const auto hours = std::stoull(text.substr(0, 2));
  const auto minutes = std::stoull(text.substr(3, 2));
  const auto seconds = std::stoull(text.substr(6, 2));
  const auto ms = std::stoull(text.substr(9, 3));
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + ms;
}

// The cues of a WebVTT file whose text is one voice span each.
std::vector<Stretch> vtt_cues(const std::string& vtt) {
  std::vector<Stretch> cues;
  std::istringstream lines(vtt);
  std::string line;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" --> ");
    // The header, cue numbers and blank lines have no arrow and are passed over.
    if (arrow == std::string::npos) {
      continue;
    }
    // The arrow with its two blanks is five characters long, so the end time starts at arrow + 5.
    // No cue settings may come before it.
    Stretch cue{timecode_ms(line.substr(0, arrow)), timecode_ms(line.substr(arrow + 5)), ""};
    std::string text;
    // A cue's text runs up to the next blank line or the end of the file; its line breaks are
    // kept.
    for (std::string more; std::getline(lines, more) && !more.empty();) {
      text += (text.empty() ? "" : "\n") + more;
    }
    EXPECT_EQ(text.rfind("<v Speaker ", 0), 0U) << text;
    // The length test comes first because size() - 4 on a shorter text would wrap around and make
    // substr throw.
    EXPECT_EQ(text.size() > 4 ? text.substr(text.size() - 4) : "", "</v>") << text;
    // In "<v Speaker 1>" the name starts at 3 and ">" stands at 12, so nine characters are taken:
    // "Speaker 1".
    cue.speaker = text.substr(3, text.find('>') - 3);
    cues.push_back(cue);
  }
  return cues;
}

bool has_recogniser() { return transcriber::recognizer_available(); }

TEST(TranscribeSpeakersCli, RefusesWhatIsNoSpeakerCountAsDiarizeDoes) {
  // The texts of --diarize, before anything is announced or read.
  const std::string tail = " for --speakers; use auto or a number from 1 to 64\n";
  // 0 and 65 lie just outside the permitted range on either side, "x" is no number, and the last
  // case ends the command line where the count should be.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--speakers", "0"}, "\xE2\x9D\x8C Invalid speaker count '0'" + tail},
      {{"--speakers", "x"}, "\xE2\x9D\x8C Invalid speaker count 'x'" + tail},
      {{"--speakers", "65"}, "\xE2\x9D\x8C Invalid speaker count '65'" + tail},
      {{"--speakers"}, "\xE2\x9D\x8C Missing speaker count" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    for (const char* mode : {"--transcribe", "--diarize"}) {
      SCOPED_TRACE(mode);
      // missing.wav does not exist, yet only the speaker count is reported: the option has to be
      // checked before the input is opened. Both modes must give the same text.
      std::vector<std::string> args = {mode, "missing.wav"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = run_program(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, kBanner);
    }
  }
}

// The dialogue reaches the program as a file, on a pipe (read once, so
// copied aside for the second reading) and as "another format" decoded by
// ffmpeg; the cues follow the voices each time.
TEST(TranscribeSpeakersCli, EachWebVttCueCarriesTheVoiceOfItsTurn) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  const std::string wav = read_bytes(dialogue());
  struct Run {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::size_t speakers;
  };
  // The count is found by the program in the first run, given as the true number in the second,
  // and forced below the truth in the third, where both voices have to share one label.
  std::vector<Run> runs = {
      {"file", {"--transcribe", dialogue(), "--speakers", "auto"}, "", 2},
      {"pipe", {"--transcribe", "-", "--speakers", "2"}, wav, 2},
      {"one speaker asked", {"--transcribe", dialogue(), "--speakers", "1"}, "", 1},
  };
  ScopedTempDir dir;
  testing_support::ProcessOptions ffmpeg_options;
  // What ffmpeg would write: the samples at 16 kHz, 16-bit little-endian.
  std::string raw;
  audio::MemorySource source(wav);
  // The samples come through the project's own WAV reader, mixed to mono at 16 kHz, so the result
  // doesn't depend on the rate or header of the file in testdata.
  ASSERT_TRUE(audio::read_wav_mono(source, 16000, [&raw](std::span<const float> block) {
    for (const float x : block) {
      // Clamping first keeps the product within 16 bits: 1.0 becomes 32767 and -1.0 becomes
      // -32767. The step to uint16_t makes the split into bytes plain for negative values: -2 is
      // 0xFFFE, written as FE, then FF.
      const auto value =
          static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0F, 1.0F) * 32767.0F)));
      raw += static_cast<char>(value & 0xFFU);
      raw += static_cast<char>(value >> 8U);
    }
    return base::Result<void>();
  }));
  const auto tools = testing_support::fake_ffmpeg(dir.path(), raw);
  ffmpeg_options.env_set["PATH"] = tools.string();
  ffmpeg_options.env_set["QUILLMERE_FAKE_FFMPEG_DIR"] = tools.string();
  const std::string other_format = (dir.path() / "dialogue.ogg").string();
  // The content doesn't start like a WAV file, so the program has to turn to ffmpeg, which here
  // supplies the samples in raw.
  testing_support::write_bytes(other_format, "OggS not a wav file");
  runs.push_back({"ffmpeg", {"--transcribe", other_format, "--speakers", "auto"}, "", 2});
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> args = run.args;
    args.insert(args.end(), {"--out", "-", "--format", "vtt"});
    // Only this run gets the changed PATH. The name is made a std::string because comparing two
    // const char* would compare addresses, not text.
    auto options = std::string(run.name) == "ffmpeg" ? ffmpeg_options
                                                    : testing_support::ProcessOptions();
    options.stdin_text = run.stdin_text;
    const auto result = run_program(args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    // The product takes standard output, so the status line with the number of speakers is looked
    // for on standard error.
    EXPECT_NE(result.err.find("   \xE2\x94\x9C\xE2\x94\x80 Speakers: " +
                              std::to_string(run.speakers) + "\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.rfind("WEBVTT", 0), 0U);
    expect_labels_follow_the_true_turns(vtt_cues(result.out), run.speakers);
  }
}

TEST(TranscribeSpeakersCli, JsonSegmentsAndTextLinesNameTheirSpeakers) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  const auto json_run =
      run_program({"--transcribe", dialogue(), "--speakers", "auto", "--out", "-", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const auto json = nlohmann::json::parse(json_run.out);
  std::vector<Stretch> segments;
  for (const auto& segment : json.at("segments")) {
    // at() throws when a member is absent, so a segment without a speaker fails the test and is
    // not skipped.
    segments.push_back({segment.at("start_ms").get<std::uint64_t>(),
                        segment.at("end_ms").get<std::uint64_t>(),
                        segment.at("speaker").get<std::string>()});
    EXPECT_FALSE(segment.at("words").empty());
  }
  expect_labels_follow_the_true_turns(segments, 2);

  // Printed and plain: every line starts with its speaker.
  const auto printed = run_program({"--transcribe", dialogue(), "--speakers", "auto"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // The first timed line follows a blank line and opens with "[". Skipping the two newlines makes
  // the remaining text start right at that bracket.
  const auto body_start = printed.out.find("\n\n[");
  ASSERT_NE(body_start, std::string::npos) << printed.out;
  std::istringstream printed_lines(printed.out.substr(body_start + 2));
  std::size_t lines = 0;
  // Stops at the first blank line, so status text printed after the transcript isn't taken for
  // speech.
  for (std::string line; std::getline(printed_lines, line) && !line.empty(); ++lines) {
    // "[00:00]" fills positions 0 to 6, so "] Speaker " has to be found exactly at 6, with nothing
    // between the time and the label.
    EXPECT_EQ(line.find("] Speaker "), 6U) << line;
  }
  // One printed line per JSON segment; this also shows that the loop above didn't stop early or
  // run on no lines at all.
  EXPECT_EQ(lines, segments.size());
  const auto plain = run_program({"--transcribe", dialogue(), "--speakers", "auto", "--out", "-"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::istringstream plain_lines(plain.out);
  for (std::string line; std::getline(plain_lines, line);) {
    EXPECT_TRUE(line.rfind("Speaker 1: ", 0) == 0 || line.rfind("Speaker 2: ", 0) == 0) << line;
  }
}

TEST(TranscribeSpeakersCli, WithoutTheOptionNoProductNamesASpeaker) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  for (const char* format : {"vtt", "json"}) {
    SCOPED_TRACE(format);
    const auto result = run_program({"--transcribe", dialogue(), "--out", "-", "--format", format});
    ASSERT_EQ(result.status, 0) << result.err;
    // Both spellings are searched for because the label is written "Speaker" and the JSON member
    // "speaker". The dialogue itself must not contain either word for this to hold.
    EXPECT_EQ(result.out.find("Speaker"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("speaker"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("Speakers:"), std::string::npos) << result.err;
  }
}

}  // namespace

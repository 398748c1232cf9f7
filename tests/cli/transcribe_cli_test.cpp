// Runs the built program in the transcription mode.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_expect.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "transcriber/recognizer.hpp"

namespace {

using testing_support::kBanner;
using testing_support::read_bytes;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::testdata_dir;
using testing_support::write_bytes;

std::string announcement(const std::string& path) {
  return "\xF0\x9F\x93\x9D [RC7.2] Transcribing '" + path + "'...\n";
}

std::string clip() {
  return (testdata_dir() / "speech" / "sense_and_sensibility_01_austen_64kb-0920.wav").string();
}

bool has_recogniser() { return transcriber::recognizer_available(); }

TEST(TranscribeCli, MissingPathIsAnArgumentError) {
  const auto result = run_program({"--transcribe"});
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.err, "\xE2\x9D\x8C Missing input audio file for --transcribe\n");
  EXPECT_EQ(result.status, 0);
}

TEST(TranscribeCli, EveryOlderModeKeepsItsCommandLine) {
  const auto with = run_program({"--mcp", "--transcribe", "x.wav"});
  const auto without = run_program({"--mcp"});
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.status, 0);
}

TEST(TranscribeCli, BuildsWithoutRecogniserSaySo) {
  if (has_recogniser()) {
    GTEST_SKIP() << "this build has a recogniser";
  }
  const auto result = run_program({"--transcribe", "x.wav"});
  EXPECT_EQ(result.out, kBanner + announcement("x.wav"));
  EXPECT_EQ(result.err,
            "Error: speech recognition is not part of this build (it was built without "
            "pocketsphinx)\n");
  EXPECT_EQ(result.status, 1);
}

TEST(TranscribeCli, AMissingModelNamesWhereItLooked) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  ScopedTempDir dir;
  const std::string model = (dir.path() / "nothing-here").string();
  const auto result = run_program({"--transcribe", clip(), "--model", model});
  EXPECT_EQ(result.out, kBanner + announcement(clip()));
  EXPECT_EQ(result.err.rfind("Error: no readable speech model found; looked in '" + model +
                                 "'\n\nCaused by:\n    " + model + "/en-us/mdef: ",
                             0),
            0U)
      << result.err;
  EXPECT_EQ(result.status, 1);
}

TEST(TranscribeCli, InputThatIsNoUsableAudioFailsClearly) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  const std::string wav = wav_test::pcm16_file(16000, 1, std::vector<std::int16_t>(1600, 100));
  std::string garbage;
  for (int i = 0; i < 5000; ++i) {
    garbage += static_cast<char>((i * 7919) % 251);
  }
  const struct {
    const char* name;
    std::string bytes;
    const char* cause;
  } cases[] = {
      {"text.wav", "This is a text file, not a recording.\n",
       "Ill-formed WAVE file: no RIFF tag found"},
      {"garbage.wav", garbage, "Ill-formed WAVE file: no RIFF tag found"},
      {"header.wav", wav.substr(0, 30), "Failed to read enough bytes."},
      {"cut.wav", wav.substr(0, wav.size() / 2),
       "the recording is truncated: its data chunk declares 1600 samples, the file holds 789"},
      {"empty.wav", "", "Failed to read enough bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = (dir.path() / c.name).string();
    write_bytes(path, c.bytes);
    const std::string out_path = (dir.path() / "out.txt").string();
    const auto result = run_program({"--transcribe", path, "--out", out_path});
    EXPECT_EQ(result.err, "Error: Failed to transcribe '" + path + "'\n\nCaused by:\n    " +
                              c.cause + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(std::filesystem::exists(out_path));
  }
}

TEST(TranscribeCli, PrintsTimedLinesAndWritesEachProduct) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  // Without --out: the transcript under the status lines, "[mm:ss]" per line.
  const auto printed = run_program({"--transcribe", clip()});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out.rfind(kBanner + announcement(clip()) + "   \xE2\x94\x9C\xE2\x94\x80 Model: ",
                              0),
            0U);
  EXPECT_NE(printed.out.find("\n\n[00:00] "), std::string::npos) << printed.out;
  EXPECT_NE(printed.out.find("\xE2\x9C\x85 Transcription complete: "), std::string::npos);

  ScopedTempDir dir;
  for (const char* name : {"t.txt", "t.srt", "t.vtt", "t.json"}) {
    SCOPED_TRACE(name);
    const std::string out_path = (dir.path() / name).string();
    const auto result = run_program({"--transcribe", clip(), "--out", out_path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\xE2\x9C\x85 Transcript written -> " + out_path + "\n"),
              std::string::npos);
    const std::string product = read_bytes(out_path);
    const std::string ext = std::filesystem::path(name).extension().string();
    if (ext == ".txt") {
      EXPECT_TRUE(!product.empty() && product.back() == '\n' && product.find('[') == std::string::npos)
          << product;
    } else if (ext == ".srt") {
      EXPECT_EQ(product.rfind("1\n00:00:0", 0), 0U) << product;
    } else if (ext == ".vtt") {
      EXPECT_EQ(product.rfind("WEBVTT\n\n1\n00:00:0", 0), 0U) << product;
    } else {
      const auto json = nlohmann::json::parse(product);
      EXPECT_FALSE(json.at("segments").empty());
      EXPECT_GT(json.at("duration_ms").get<int>(), 2900);
    }
  }

  // --out -: the product alone on standard output, the status lines on error.
  const auto piped = run_program({"--transcribe", clip(), "--out", "-"});
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, read_bytes(dir.path() / "t.txt"));
  EXPECT_EQ(piped.err.rfind(kBanner + announcement(clip()), 0), 0U);
}

}  // namespace

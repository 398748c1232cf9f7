// Runs the built program in the transcription mode.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_expect.hpp"
#include "diarizer/wav_test_files.hpp"
#include "fake_ffmpeg.hpp"
#include "platform/platform.hpp"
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

// The text is spelled out here and not taken from the program, so a change in the program's
// wording shows up as a failed comparison. The path must be given exactly as on the command line,
// because the tests compare it byte for byte. The emoji is written as its UTF-8 bytes, which keeps
// the literal independent of the compiler's source encoding.
std::string announcement(const std::string& path) {
  return "\xF0\x9F\x93\x9D [RC7.2] Transcribing '" + path + "'...\n";
}

// Returns a string because the same spelling serves as argument and as part of the expected
// messages.
std::string clip() {
  return (testdata_dir() / "speech" / "sense_and_sensibility_01_austen_64kb-0920.wav").string();
}

bool has_recogniser() { return transcriber::recognizer_available(); }

TEST(TranscribeCli, MissingPathIsAnArgumentError) {
  const auto result = run_program({"--transcribe"});
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.err, "\xE2\x9D\x8C Missing input audio file for --transcribe\n");
  // A mistake on the command line is reported on standard error but still ends with status 0;
  // status 1 is kept for a transcription that was started and failed.
  EXPECT_EQ(result.status, 0);
}

TEST(TranscribeCli, EveryOlderModeKeepsItsCommandLine) {
  // The earlier mode has to win even when --transcribe follows it, so x.wav need not exist.
  // Comparing with a plain --mcp run avoids spelling out that mode's output here.
  const auto with = run_program({"--mcp", "--transcribe", "x.wav"});
  const auto without = run_program({"--mcp"});
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.status, 0);
}

TEST(TranscribeCli, BuildsWithoutRecogniserSaySo) {
  // The reverse of the guard in the other tests: this one has something to check only where the
  // recogniser is absent.
  if (has_recogniser()) {
    GTEST_SKIP() << "this build has a recogniser";
  }
  const auto result = run_program({"--transcribe", "x.wav"});
  // The announcement is expected even though the run fails, so it has to be printed before the
  // recogniser is found to be absent.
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
  // The folder is named but not created, so the failure doesn't depend on which models the machine
  // has installed.
  const std::string model = (dir.path() / "nothing-here").string();
  const auto result = run_program({"--transcribe", clip(), "--model", model});
  EXPECT_EQ(result.out, kBanner + announcement(clip()));
  // rfind with position 0 can match only at the start, which makes this a "starts with" check. The
  // expected text stops after "mdef: " because what follows is the reason for the failed read, and
  // that wording is not pinned here. On failure the whole of standard error is shown.
  EXPECT_EQ(result.err.rfind("Error: no readable speech model found; looked in '" + model +
                                 "'\n\nCaused by:\n    " + model + "/en-us/mdef: ",
                             0),
            0U)
      << result.err;
  EXPECT_EQ(result.status, 1);
}

// The model the program itself finds: beside it (the Windows build's) or the
// system's.
std::filesystem::path installed_model() {
  const auto beside = std::filesystem::path(QUILLMERE_EXECUTABLE).parent_path() / "model";
  // The language model file marks a usable folder; a "model" folder without it is passed over for
  // the system's.
  if (std::filesystem::exists(beside / "en-us.lm.bin")) {
    return beside;
  }
  // This path is returned without a check, so callers have to look for en-us.lm.bin themselves
  // before they copy from it.
  return "/usr/share/pocketsphinx/model/en-us";
}

TEST(TranscribeCli, AModelFolderMayHaveAnyName) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  const std::filesystem::path installed = installed_model();
  if (!std::filesystem::exists(installed / "en-us.lm.bin")) {
    GTEST_SKIP() << "no installed model to copy";
  }
  // As a ZIP unpacked under a user's folder: characters of no code page.
  ScopedTempDir dir;
  // The name goes through path_from_utf8 here and path_to_utf8 below. On Windows, path::string()
  // converts to a narrow encoding that may have no check mark, so string() would not do for this
  // folder.
  const auto model = dir.path() / platform::path_from_utf8("mod\xC3\xA8le \xE2\x9C\x93");
  // The recursive option matters: the acoustic model lies in the subfolder en-us, and a plain copy
  // of a directory leaves its subfolders out.
  std::filesystem::copy(installed, model, std::filesystem::copy_options::recursive);
  const auto result = run_program(
      {"--transcribe", clip(), "--model", platform::path_to_utf8(model), "--out", "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  // With "--out -" the banner and status lines go to standard error, so a non-empty standard
  // output means that a transcript was written.
  EXPECT_NE(result.out, "");
}

TEST(TranscribeCli, ACorruptModelFailsClearly) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  // Every file is there and readable, but the language model is not one.
  // (A binary model cut short is not used here: the library reads past its
  // buffer on one, which the sanitizer build reports.)
  const std::filesystem::path installed = installed_model();
  if (!std::filesystem::exists(installed / "en-us.lm.bin")) {
    GTEST_SKIP() << "no installed model to copy";
  }
  ScopedTempDir dir;
  const auto model = dir.path() / "model";
  // copy_file does not create parent folders, so both levels have to exist before the loop. The
  // loop copies plain entries only; a subfolder inside en-us would make copy_file throw.
  std::filesystem::create_directories(model / "en-us");
  for (const auto& entry : std::filesystem::directory_iterator(installed / "en-us")) {
    std::filesystem::copy_file(entry.path(), model / "en-us" / entry.path().filename());
  }
  std::filesystem::copy_file(installed / "cmudict-en-us.dict", model / "cmudict-en-us.dict");
  // The genuine language model is deliberately not copied above. This text takes its place under
  // the expected name, so a check that the files exist and can be read passes and the failure
  // comes from loading.
  write_bytes(model / "en-us.lm.bin", "not a language model\n");
  const auto result = run_program({"--transcribe", clip(), "--model", model.string()});
  // Standard error is compared whole, not by its start, so log lines of the recognition library
  // leaking into it would fail the test too.
  EXPECT_EQ(result.err, "Error: Failed to transcribe '" + clip() +
                            "'\n\nCaused by:\n    the recogniser could not load the model in '" +
                            model.string() + "'\n");
  EXPECT_EQ(result.status, 1);
}

TEST(TranscribeCli, InputThatIsNoUsableAudioFailsClearly) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  // 1600 samples of two bytes and a 44-byte header make 3244 bytes. The "cut.wav" case keeps half,
  // 1622 bytes; less the header that leaves 1578 bytes, or 789 samples, the number its message
  // must give.
  const std::string wav = wav_test::pcm16_file(16000, 1, std::vector<std::int16_t>(1600, 100));
  std::string garbage;
  for (int i = 0; i < 5000; ++i) {
    // A fixed formula gives the same bytes on each run. The first byte is 0, so the data cannot
    // start with the "RIFF" of a WAV file and takes the ffmpeg route despite its .wav name.
    garbage += static_cast<char>((i * 7919) % 251);
  }
  const std::string no_ffmpeg =
      "the recording is not a WAV file, and other formats need the ffmpeg program (Debian "
      "package: ffmpeg), which could not be run";
  // Each case lists its chain of causes from the outermost inwards. The first three are not
  // recognised as WAV and fail for want of ffmpeg; the last two start as WAV files, so their
  // errors come from reading them and ffmpeg is not mentioned.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> causes;
  } cases[] = {
      {"text.txt", "This is a text file, not a recording.\n", {no_ffmpeg, "No such file"}},
      {"garbage.wav", garbage, {no_ffmpeg, "No such file"}},
      {"empty.wav", "", {no_ffmpeg, "No such file"}},
      {"header.wav", wav.substr(0, 30), {"Failed to read enough bytes."}},
      {"cut.wav", wav.substr(0, wav.size() / 2),
       {"the recording is truncated: its data chunk declares 1600 samples, the file holds 789"}},
  };
  ScopedTempDir empty_path;
  testing_support::ProcessOptions options;
  // PATH is pointed at an empty folder so that an ffmpeg installed on the machine is not found.
  // The folder is declared outside the loop because it has to outlast the runs.
  options.env_set["PATH"] = empty_path.path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case means out.txt cannot be left over from an earlier one, which the
    // last check of the loop relies on.
    ScopedTempDir dir;
    const std::string path = (dir.path() / c.name).string();
    write_bytes(path, c.bytes);
    const std::string out_path = (dir.path() / "out.txt").string();
    const auto result = run_program({"--transcribe", path, "--out", out_path}, options);
    std::string want = "Error: Failed to transcribe '" + path + "'\n\nCaused by:\n";
    for (std::size_t i = 0; i < c.causes.size(); ++i) {
      // A single cause is only indented, while several are numbered from 0. For text.txt this
      // gives "    0: the recording is not a WAV file..." and then "    1: No such file".
      want += c.causes.size() == 1 ? "    " : "    " + std::to_string(i) + ": ";
      want += c.causes[i];
      if (i + 1 < c.causes.size()) {
        want += "\n";
      }
    }
    // Only the start is compared, since the system's own message may go on after "No such file".
    EXPECT_EQ(result.err.substr(0, want.size()), want);
    EXPECT_EQ(result.status, 1);
    // A failed run must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(out_path));
  }
}

using testing_support::fake_ffmpeg;

TEST(TranscribeCli, OtherFormatsGoThroughFfmpeg) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  ScopedTempDir dir;
  const std::string wav = read_bytes(clip());
  const std::string direct_path = (dir.path() / "direct.txt").string();
  // The reference transcript is made from the WAV itself. It is an ASSERT because the comparison
  // further down means nothing without it.
  ASSERT_EQ(run_program({"--transcribe", clip(), "--out", direct_path}).status, 0);

  // The same samples, decoded by "ffmpeg" from a file of another format.
  const auto tools = fake_ffmpeg(dir.path(), wav.substr(44));
  testing_support::ProcessOptions options;
  options.env_set["PATH"] = tools.string();
  options.env_set["QUILLMERE_FAKE_FFMPEG_DIR"] = tools.string();
  // The name holds spaces, a semicolon, something that looks like an option and a non-ASCII
  // letter. Passed through a shell it would fall apart into several commands; the argument check
  // below shows that it arrives as one piece.
  const std::string input =
      platform::path_to_utf8(dir.path()) + "/-i talk; rm -rf caf\xC3\xA9 x.mp3";
  write_bytes(platform::path_from_utf8(input), "ID3 not a wav file");
  const std::string out_path = (dir.path() / "via.txt").string();
  const auto result = run_program({"--transcribe", input, "--out", out_path}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  // Equal bytes show that the route through ffmpeg changes nothing in the transcript when the
  // samples are the same.
  EXPECT_EQ(read_bytes(out_path), read_bytes(direct_path));
  // One argument per element, the name whole behind "file:".
  EXPECT_EQ(read_bytes(tools / "args"),
            "-nostdin\n-hide_banner\n-loglevel\nerror\n-i\nfile:" + input +
                "\n-vn\n-ac\n1\n-ar\n16000\n-f\ns16le\n-acodec\npcm_s16le\npipe:1\n");

  fake_ffmpeg(dir.path(), "", true);
  const auto failed = run_program({"--transcribe", input, "--out", out_path}, options);
  EXPECT_EQ(failed.err, "Error: Failed to transcribe '" + input +
                            "'\n\nCaused by:\n    ffmpeg could not decode the recording (exit "
                            "status 1)\n");
  EXPECT_EQ(failed.status, 1);
}

TEST(TranscribeCli, APipeMayDeclareMoreThanItSends) {
  if (!has_recogniser()) {
    GTEST_SKIP() << "this build has no recogniser";
  }
  // As sox writes a WAV into a pipe: the declared length is never filled.
  const std::string wav = wav_test::pcm16_file(16000, 1, std::vector<std::int16_t>(1600, 100));
  testing_support::ProcessOptions options;
  // The header declares 3200 bytes of samples but only 1578 follow. The same bytes in a file are
  // refused as truncated ("cut.wav" above); on standard input they are accepted as far as they go.
  options.stdin_text = wav.substr(0, wav.size() / 2);
  const auto result = run_program({"--transcribe", "-"}, options);
  EXPECT_EQ(result.err, "");
  // 789 samples at 16000 a second last about 0.049 s, printed as 0.0. The samples are constant and
  // hold no speech, and finding no words counts as success, with status 0.
  EXPECT_NE(result.out.find("\xE2\x9C\x85 Transcription complete: 0 words in 0 segments from "
                            "0.0 s of audio.\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.status, 0);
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
  // The blank line parts the status lines from the transcript, and the first line has to begin
  // within the first second.
  EXPECT_NE(printed.out.find("\n\n[00:00] "), std::string::npos) << printed.out;
  EXPECT_NE(printed.out.find("\xE2\x9C\x85 Transcription complete: "), std::string::npos);

  ScopedTempDir dir;
  // No --format is given here, so the extension of the output name alone selects the product.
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
      // The plain transcript has no "[", so the "[mm:ss]" marks of the printed form must not reach
      // the file.
      EXPECT_TRUE(!product.empty() && product.back() == '\n' && product.find('[') == std::string::npos)
          << product;
    } else if (ext == ".srt") {
      // The first cue has number 1 and starts before ten seconds; later digits are left open, so
      // small shifts in timing don't fail the test.
      EXPECT_EQ(product.rfind("1\n00:00:0", 0), 0U) << product;
    } else if (ext == ".vtt") {
      EXPECT_EQ(product.rfind("WEBVTT", 0), 0U) << product;
      EXPECT_NE(product.find("\n\n1\n00:00:0"), std::string::npos) << product;
    } else {
      const auto json = nlohmann::json::parse(product);
      EXPECT_FALSE(json.at("segments").empty());
      EXPECT_GT(json.at("duration_ms").get<int>(), 2900);
    }
  }

  // --out -: the product alone on standard output, the status lines on error.
  const auto piped = run_program({"--transcribe", clip(), "--out", "-"});
  ASSERT_EQ(piped.status, 0);
  // With "-" there is no extension to go by, and the result has to equal t.txt byte for byte. This
  // also requires two runs on the same clip to give the same transcript.
  EXPECT_EQ(piped.out, read_bytes(dir.path() / "t.txt"));
  EXPECT_EQ(piped.err.rfind(kBanner + announcement(clip()), 0), 0U);
}

}  // namespace

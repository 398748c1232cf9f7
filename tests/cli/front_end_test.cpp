// Runs the built program: banner, usage, dispatch order and argument errors.

#include <gtest/gtest.h>

#include "cli_expect.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::run_program;
using testing_support::run_process;
using testing_support::ScopedTempDir;

const std::string kUsage =
    "Usage: quillmere_transcriber [OPTIONS]\n\n"
    "Quillmere Transcriber Sub-Engine Modes (Quillmere Series 1):\n"
    "  --srt <FILE>                [RC8.3] Generate SubRip (.srt) subtitle file\n"
    "  --vtt <FILE>                [RC8.3] Generate WebVTT (.vtt) subtitle file\n"
    "  --medical [FILE|TEXT]       [RC8.5] Format clinical notes into structured SOAP record\n"
    "  --legal [FILE|TEXT]         [RC8.4] Courtroom testimony with BSA Sec 65B SHA-256 seal\n"
    "  --minutes [FILE|TEXT]       [RC8.6] Boardroom meeting minutes & action item checklist\n"
    "  --redact [FILE|TEXT]        [RC8.7] PCI-DSS 16-digit card, CVV, Aadhaar & PAN "
    "auto-redaction\n"
    "  --diarize <WAV_FILE>        [RC7.1] Multi-speaker conversation turn clustering\n"
    "  --dictate                   [RC8.1] Ultra-lightweight micro-dictation bar simulation\n"
    "  --mcp                       [RC8.2] Native Voice MCP tool payload for coding agents\n"
    "  -h, --help                  Display this help message\n\n";

TEST(FrontEnd, ShowsBannerAndUsageWhenNoModeIsChosen) {
  const struct {
    std::vector<std::string> args;
    bool hinted = false;  // a mistyped option: one line on standard error
  } cases[] = {
      {{}},
      {{"--help"}},
      {{"-h"}},
      {{"--srt", "talk.mp4", "--help"}},  // help wins over any mode
      {{"--medical", "--help"}},          // even as another option's value
      {{"--SRT", "x"}, true},             // letter case matters
      {{"--srt=x"}, true},                // no equals form
      {{"--out", "a.srt"}},               // a value option alone is no mode
      {{"stray", "words"}},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.out, kBanner + kUsage);
    EXPECT_EQ(r.err.empty(), !c.hinted) << r.err;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FrontEnd, EmptyArgumentListShowsUsage) {
  // Position 0 is missing altogether: argv is empty.
  const auto r = run_process({testing_support::executable()});
  EXPECT_EQ(r.out, kBanner + kUsage);
}

TEST(FrontEnd, ReportsMissingRequiredArguments) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--srt"}, "\xE2\x9D\x8C Missing input file path for --srt\n"},
      {{"--vtt"}, "\xE2\x9D\x8C Missing input file path for --vtt\n"},
      {{"--diarize"}, "\xE2\x9D\x8C Missing input WAV audio file for --diarize\n"},
      {{"--srt", "in.mp4", "--srt"}, nullptr},  // the first occurrence decides
      {{"--out", "x.srt", "--srt"}, "\xE2\x9D\x8C Missing input file path for --srt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScopedTempDir dir;
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    if (c.err != nullptr) {
      EXPECT_EQ(r.out, kBanner);
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(FrontEnd, FirstModeInTheFixedOrderWinsWhateverItsPosition) {
  ScopedTempDir dir;
  // --vtt comes first on the command line, but --srt is tested first.
  const auto r = run_program({"--vtt", "A", "--srt", "B"}, testing_support::in_dir(dir.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Subtitles for 'B'..."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "subtitles.srt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "subtitles.vtt"));
}

TEST(FrontEnd, ClinicalModeIsTestedBeforeRedaction) {
  const auto r = run_program({"--redact", "--medical", "back pain"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(kBanner + "\xF0\x9F\x8F\xA5 CLINICAL ENCOUNTER NOTE (Patient ID: PAT-2026-088)\n", 0), 0u);
  EXPECT_NE(r.out.find("Patient reports acute symptoms: \n"), std::string::npos);
  EXPECT_EQ(r.out.find("[RC8.7]"), std::string::npos);
}

TEST(FrontEnd, RejectsArgumentsThatAreNotUtf8) {
  const std::string arguments[] = {
  // A Windows command line is UTF-16 and cannot hold a stray byte.
#ifndef _WIN32
      "caf\xE9",
#endif
      // An unpaired surrogate: raw bytes on POSIX; on Windows the UTF-16
      // unit itself, which the test's process launcher puts on the command
      // line.
      "caf\xED\xA0\x80",
  };
  for (const auto& argument : arguments) {
    const auto r = run_program({"--srt", argument});
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Error: command-line argument 2 is not valid UTF-8 text\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(FrontEnd, WriteFailureOnStandardOutputIsNotSuccess) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that fails every write, like /dev/full";
#endif
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  const auto r = testing_support::run_process(
      {"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", testing_support::executable()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to write to standard output\n\nCaused by:\n"
            "    No space left on device (os error 28)\n");
}

}  // namespace

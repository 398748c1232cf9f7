// Runs the built program in the subtitle modes and checks the files it writes.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "cli_expect.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::read_bytes;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::write_bytes;

const std::string& kSrt = testing_support::kDemoSrt;

// Three cues, each closed by a blank line, with a dot before the milliseconds as WebVTT requires.
const std::string kVtt =
    "WEBVTT - Quillmere Offline Generated Subtitles\n\n"
    "1\n00:00:01.000 --> 00:00:04.200\nWelcome to Tessaline Quillmere Labs.\n\n"
    "2\n00:00:04.500 --> 00:00:08.900\n"
    "Sub-millisecond native speech intelligence with 100% offline privacy.\n\n"
    "3\n00:00:09.200 --> 00:00:14.000\n"
    "Zero cloud bills. Complete enterprise air-gapped sovereignty.\n\n";

// Kept apart from the success text because it is printed before the file is written: a run whose
// write fails still shows it.
std::string announcement(const std::string& input) {
  return "\xF0\x9F\x8E\xAC [RC8.3] Generating timecoded Subtitles for '" + input + "'...\n";
}

// The cue count is fixed at 3 because the tests expect the same cues whatever the input name is.
// `path` must be given exactly as the program received it, or as its default name, since it is
// echoed unchanged.
std::string success_output(const std::string& input, const std::string& path,
                           const std::string& text) {
  return kBanner + announcement(input) +
         "\xE2\x9C\x85 Subtitle generation complete (3 cues) -> " + path + "\n\n" +
         "Preview:\n" + text + "\n";
}

TEST(SubtitlesCli, WritesBothFormatsByteForByte) {
  // Pins the expected texts themselves, so an accidental edit to a constant stops the test here.
  // The 48 bytes between the two sizes are the length of the WEBVTT line and its blank line.
  ASSERT_EQ(kSrt.size(), 268u);
  ASSERT_EQ(kVtt.size(), 316u);
  const struct {
    const char* option;
    const char* default_path;
    const std::string& text;
  } cases[] = {{"--srt", "subtitles.srt", kSrt}, {"--vtt", "subtitles.vtt", kVtt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ScopedTempDir dir;
    // The named video does not exist in the fresh folder, yet the run must succeed: the input name
    // is only echoed. The default output name is relative, so the run has to start in that folder.
    const auto r = run_program({c.option, "no such video.mp4"}, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, success_output("no such video.mp4", c.default_path, c.text));
    EXPECT_EQ(read_bytes(dir.path() / c.default_path), c.text);
    // Nothing but the output file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// The option picks the format and the path is used as given, so --vtt with "named.srt" still
// writes WebVTT. The first --out wins, and one without a value falls back to the default name. In
// the last case the same "--out" serves twice, as the input name after --srt and as the option
// that takes "p.srt".
TEST(SubtitlesCli, OutputPathRules) {
  const struct {
    std::vector<std::string> args;
    const char* input;
    const char* path;  // relative to the working folder
    const std::string& text;
  } cases[] = {
      {{"--vtt", "in", "--out", "named.srt"}, "in", "named.srt", kVtt},  // name not corrected
      {{"--srt", "in", "--out"}, "in", "subtitles.srt", kSrt},           // value option last
      {{"--out", "first.srt", "--srt", "in", "--out", "second.srt"}, "in", "first.srt", kSrt},
      {{"--srt", "--out", "p.srt"}, "--out", "p.srt", kSrt},  // the input name is "--out"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScopedTempDir dir;
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success_output(c.input, c.path, c.text));
    EXPECT_EQ(read_bytes(dir.path() / c.path), c.text);
  }
}

TEST(SubtitlesCli, ReplacesALongerFileExactlyAndKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX mode bits to keep";
#else
  ScopedTempDir dir;
  const auto path = dir.path() / "out.srt";
  // Far longer than the 268 bytes that replace it, so a write that did not cut the file would
  // leave a tail of x.
  write_bytes(path, std::string(5000, 'x'));
  // Set with chmod because the umask does not alter its result. A file created anew with the
  // common umask 022 would get 0644 and fail the check below.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const auto r = run_program({"--srt", "in", "--out", path.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_bytes(path), kSrt);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that `st_mode` also carries and keeps the permission, set-id
  // and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
#endif
}

TEST(SubtitlesCli, ReplacesTheFileBehindASymbolicLink) {
#ifdef _WIN32
  GTEST_SKIP() << "creating a symbolic link on Windows takes a privilege or developer mode "
                  "that test runs do not have";
#endif
  ScopedTempDir dir;
  const auto target = dir.path() / "real.vtt";
  write_bytes(target, "old");
  // The link's target is relative and resolves from the link's own folder. Renaming a new file
  // over the link would turn it into a regular file and leave "old" in the target, which the two
  // checks after the run would catch.
  std::filesystem::create_symlink("real.vtt", dir.path() / "link.vtt");
  const auto r = run_program({"--vtt", "in", "--out", "link.vtt"}, testing_support::in_dir(dir.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.vtt"));
  EXPECT_EQ(read_bytes(target), kVtt);
}

// A failed run exits with 1, keeps the announcement on standard output without the success text,
// and names the path and the system's cause on standard error. Missing parent folders are not
// created, and an empty path fails like a missing one.
TEST(SubtitlesCli, FailedWritesReportTheSystemErrorAndLeaveNothingBehind) {
  const struct {
    const char* out;
    const char* cause;
  } cases[] = {
      {"missing/dir/x.srt", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {"a_folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    ScopedTempDir dir;
    // Made for every case, not just the one that writes to it, so the count of entries is 1 each
    // time. That count does not look inside the folder, which is why the file in it is read back
    // separately.
    std::filesystem::create_directory(dir.path() / "a_folder");
    write_bytes(dir.path() / "a_folder" / "keep", "kept");
    const auto r = run_program({"--srt", "in", "--out", c.out}, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + announcement("in"));
    EXPECT_EQ(r.err, std::string("Error: Failed to write subtitle file '") + c.out +
                         "'\n\nCaused by:\n    " + c.cause + "\n");
    // Only the folder made above remains, unchanged.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(read_bytes(dir.path() / "a_folder" / "keep"), "kept");
  }
}

}  // namespace

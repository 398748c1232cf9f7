// Runs the built program with --out: every mode's product to a file or to
// standard output, writes that respect what the path names, and the report
// of a standard output that cannot be written.

#include <gtest/gtest.h>

#include <functional>

#include "cli_expect.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::executable;
using testing_support::kBanner;
using testing_support::read_bytes;
using testing_support::run_process;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::write_bytes;

const std::string kDone = "\xE2\x9C\x85 ";

// Square waves of two pitches, 1.5 s each at 16 kHz: two turns.
std::string two_voices_file() {
  std::vector<std::int16_t> values;
  for (int i = 0; i < 24000; ++i) {
    values.push_back((i / 40) % 2 == 0 ? 16384 : -16384);
  }
  for (int i = 0; i < 24000; ++i) {
    values.push_back((i / 20) % 2 == 0 ? 8192 : -8192);
  }
  return wav_test::pcm16_file(16000, 1, values);
}

std::string insert_before(std::string text, std::string_view marker, const std::string& what) {
  const auto at = text.find(marker);
  return at == std::string::npos ? "marker not found" : text.insert(at, what);
}

// Runs `script` in sh with the program as $0, in `dir`.
testing_support::ProcessResult run_shell(const std::string& script, const fs::path& dir) {
  return run_process({"/bin/sh", "-c", script, executable()}, testing_support::in_dir(dir));
}

// With --out FILE the product goes to FILE alone and standard output keeps
// the status lines and a completion line; with --out - the product goes to
// standard output and the rest to standard error; without --out the mode
// prints both as it always did.
TEST(OutCli, EveryModeSendsItsProductWhereOutSays) {
  const struct {
    std::vector<std::string> args;
    const char* product;
    // The output of a run without --out after the banner, from the status
    // lines of a run with --out (without its completion line) and the
    // product.
    std::function<std::string(const std::string& status, const std::string& product)> plain;
  } cases[] = {
      {{"--medical"}, "Clinical note", [](auto& s, auto& p) { return s + p + "\n"; }},
      {{"--legal", "I saw it."}, "Testimony record", [](auto& s, auto& p) { return s + p + "\n"; }},
      {{"--minutes"}, "Minutes", [](auto& s, auto& p) { return s + p + "\n"; }},
      {{"--redact", "card 4111 1111 1111 1111\n"},
       "Sanitized text",
       [](auto& s, auto& p) {
         return s + "\n\xF0\x9F\x93\x84 Sanitized Text Output:\n" + p + "\n\n";
       }},
      {{"--diarize", "two.wav"},
       "Diarization timeline",
       [](auto& s, auto& p) { return insert_before(s, kDone, p + "\n"); }},
      {{"--dictate"},
       "Dictation transcript",
       [](auto& s, auto& p) {
         return insert_before(s, kDone,
                              "\xF0\x9F\x93\x84 Final Rendered Dictation Output:\n\"" +
                                  p.substr(0, p.size() - 1) + "\"\n\n");
       }},
      {{"--mcp"},
       "Voice payload",
       [](auto& s, auto& p) {
         return s + "\xE2\x9A\xA1 [RC8.2] Native Voice MCP Payload Generated:\n" + p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ScopedTempDir dir;
    write_bytes(dir.path() / "two.wav", two_voices_file());
    const auto in_dir = testing_support::in_dir(dir.path());

    // Before the mode option, which takes the argument after it as its text.
    auto args = c.args;
    args.insert(args.begin(), {"--out", "product.txt"});
    const auto to_file = run_program(args, in_dir);
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.err, "");
    const std::string completion =
        kDone + c.product + " written -> product.txt\n";
    ASSERT_TRUE(to_file.out.starts_with(kBanner) && to_file.out.ends_with(completion))
        << to_file.out;
    const std::string status = to_file.out.substr(
        kBanner.size(), to_file.out.size() - kBanner.size() - completion.size());
    const std::string product = read_bytes(dir.path() / "product.txt");
    EXPECT_FALSE(product.empty());

    const auto plain = run_program(c.args, in_dir);
    EXPECT_EQ(plain.out, kBanner + c.plain(status, product));

    args[1] = "-";
    const auto to_stdout = run_program(args, in_dir);
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out, product);
    EXPECT_EQ(to_stdout.err,
              kBanner + status + kDone + c.product + " written -> standard output\n");
  }
}

TEST(OutCli, SubtitlesToStandardOutput) {
  ScopedTempDir dir;
  const auto r = run_program({"--srt", "talk.mp4", "--out", "-"}, testing_support::in_dir(dir.path()));
  const std::string& srt = testing_support::kDemoSrt;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, srt);
  EXPECT_EQ(r.err, kBanner +
                       "\xF0\x9F\x8E\xAC [RC8.3] Generating timecoded Subtitles for 'talk.mp4'...\n" +
                       kDone + "Subtitle generation complete (3 cues) -> standard output\n\n" +
                       "Preview:\n" + srt + "\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A path naming the process's own standard output or error is written
// through it: in order with the status lines, and never emptied.
TEST(OutCli, StandardStreamPathsKeepWhatIsAlreadyThere) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no /dev/stdout or /dev/stderr, and the cases are POSIX shell "
                  "redirections";
#endif
  const std::string& srt = testing_support::kDemoSrt;
  const std::string subtitles_run =
      kBanner + "\xF0\x9F\x8E\xAC [RC8.3] Generating timecoded Subtitles for 'in'...\n" + srt +
      kDone + "Subtitle generation complete (3 cues) -> /dev/stdout\n\n" + "Preview:\n" + srt +
      "\n";
  const struct {
    const char* script;
    const char* file;  // what the script wrote to, in the folder
    std::string want;
  } cases[] = {
      {"printf 'earlier line\\n' > app.log; \"$0\" --redact 'PAN ABCDE1234F' --out /dev/stderr "
       "2>>app.log",
       "app.log", "earlier line\nPAN [REDACTED-PAN]"},
      {"\"$0\" --srt in --out /dev/stdout > cap.txt", "cap.txt", subtitles_run},
      {"\"$0\" --srt in --out /dev/stdout | cat > piped.txt", "piped.txt", subtitles_run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ScopedTempDir dir;
    const auto r = run_shell(c.script, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir.path() / c.file), c.want);
  }
}

// A failure found before the product is written leaves the target as it
// was, whatever it is; a target that cannot be written is the run's error.
TEST(OutCli, FailuresNameTheTargetAndLeaveItAlone) {
  const struct {
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
  } cases[] = {
      {{"--redact", "x", "--out", "no/such/folder.txt"},
       "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7] Executing PCI-DSS & Data Redaction Scan...\n"
       "   \xE2\x94\x9C\xE2\x94\x80 Cards Redacted:    0\n"
       "   \xE2\x94\x9C\xE2\x94\x80 CVVs Redacted:     0\n"
       "   \xE2\x94\x9C\xE2\x94\x80 Aadhaars Redacted: 0\n"
       "   \xE2\x94\x9C\xE2\x94\x80 PANs Redacted:     0\n",
       "Error: Failed to write 'no/such/folder.txt'\n\nCaused by:\n    No such file or "
       "directory (os error 2)\n"},
#ifndef _WIN32
      // Windows has no device that fails every write.
      {{"--mcp", "--out", "/dev/full"}, "",
       "Error: Failed to write '/dev/full'\n\nCaused by:\n    No space left on device (os "
       "error 28)\n"},
#endif
      {{"--diarize", "absent.wav", "--out", "linked.txt"},
       "\xF0\x9F\x91\xA5 [RC7.1] Performing Multi-Speaker Diarization on 'absent.wav'...\n",
       "Error: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScopedTempDir dir;
    // Written in place if it were opened: both names would be emptied.
    write_bytes(dir.path() / "linked.txt", "kept");
    fs::create_hard_link(dir.path() / "linked.txt", dir.path() / "other-name.txt");
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_bytes(dir.path() / "other-name.txt"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

// The report names the real cause also when the write failed part-way through
// the run, long before the final flush (the end-of-run case is in
// front_end_test).
TEST(OutCli, AStandardOutputThatCannotBeWrittenFailsTheRunWithItsCause) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that fails every write, like /dev/full, nor a shell "
                  "that closes the program's standard output";
#endif
  const struct {
    const char* script;
    const char* cause;
  } cases[] = {
      {"\"$0\" --redact big.txt > /dev/full", "No space left on device (os error 28)"},
      {"\"$0\" --medical >&-", "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ScopedTempDir dir;
    write_bytes(dir.path() / "big.txt", std::string(1 << 20, 'w'));
    const auto r = run_shell(c.script, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Error: Failed to write to standard output\n\nCaused by:\n    ") +
                         c.cause + "\n");
  }
}

// A standard output whose reader has gone (`| head -1` that is done) fails
// the write with EPIPE, which is reported like any other failed write: the
// run is not killed by SIGPIPE, in silence and with a temporary file left
// behind.
TEST(OutCli, AStandardOutputPipeWithoutAReaderFailsTheRunWithItsCause) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGPIPE, and the cases are POSIX shell scripts";
#endif
  // The program runs with standard output on a pipe whose reading end is
  // closed already; its status, or 128 + the signal that ended it.
  const std::string broken =
      "python3 -c 'import os, subprocess, sys\n"
      "r, w = os.pipe(); os.close(r)\n"
      "status = subprocess.call(sys.argv[1:], stdout=w)\n"
      "sys.exit(128 - status if status < 0 else status)' \"$0\" ";
  const std::string cause = "\n\nCaused by:\n    Broken pipe (os error 32)\n";
  const struct {
    const char* args;
    std::string err;  // all of standard error, or its end where it takes the status lines
    bool whole;
  } cases[] = {
      {"--redact big.txt --out clean.txt", "Error: Failed to write to standard output" + cause, true},
      {"--legal big.txt --out record.txt", "Error: Failed to write to standard output" + cause, true},
      {"--medical", "Error: Failed to write to standard output" + cause, true},
      {"--redact big.txt --out -", "Error: Failed to write 'standard output'" + cause, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ScopedTempDir dir;
    write_bytes(dir.path() / "big.txt", std::string(1 << 20, 'w'));
    const auto r = run_shell(broken + c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    if (c.whole) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".qm")) << entry.path();
    }
  }
}

}  // namespace

// Runs the built program on the inputs of the text modes: files, standard
// input, inputs larger than the memory the program keeps, and inputs that
// turn out not to be text.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clinical/clinical.hpp"
#include "cli_expect.hpp"
#include "legal/legal.hpp"
#include "minutes/minutes.hpp"
#include "pci_redactor/pci_redactor.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::run_program;
using testing_support::ScopedTempDir;

// Mixed text of about `size` bytes: every kind of match, non-ASCII letters
// and digits, and the clinical and boardroom keywords in upper case.
std::string mixed_text(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "Line " + std::to_string(i) +
            ": card 4111 1111 1111 1111, CVV is 123, Aadhaar 1234 5678 9012, PAN ABCDE1234F, "
            "caf\xC3\xA9 \xE0\xA4\xA8\xE0\xA4\xAE FEVER BP AUDIT Agreed.\n";
  }
  return text;
}

// What the whole-input functions give for `text`, printed as each mode does.
std::string expected_product(const std::string& mode, const std::string& text) {
  if (mode == "--redact") {
    const auto r = pci_redactor::redact_text(text);
    return "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7] Executing PCI-DSS & Data Redaction Scan...\n"
           "   \xE2\x94\x9C\xE2\x94\x80 Cards Redacted:    " +
           std::to_string(r.cards_redacted) +
           "\n   \xE2\x94\x9C\xE2\x94\x80 CVVs Redacted:     " + std::to_string(r.cvvs_redacted) +
           "\n   \xE2\x94\x9C\xE2\x94\x80 Aadhaars Redacted: " +
           std::to_string(r.aadhaars_redacted) +
           "\n   \xE2\x94\x9C\xE2\x94\x80 PANs Redacted:     " + std::to_string(r.pans_redacted) +
           "\n\n\xF0\x9F\x93\x84 Sanitized Text Output:\n" + r.sanitized_text + "\n\n";
  }
  if (mode == "--medical") {
    return clinical::render_soap_note(
               clinical::normalize_clinical_dictation("PAT-2026-088", text)) +
           "\n";
  }
  if (mode == "--legal") {
    const std::vector<legal::TestimonySegment> segments = {
        {"Magistrate", "Deposition begins. State your statement clearly.", 2500},
        {"Witness", text, 8400}};
    return legal::render_testimony_record("SEC-65B-COURT-2026-44", segments) + "\n";
  }
  return minutes::render_board_minutes(
             minutes::build_board_minutes("Boardroom Strategy Summit", text)) +
         "\n";
}

const char* const kModes[] = {"--redact", "--medical", "--legal", "--minutes"};

// Larger than what the program keeps in memory of a redacted text (16 MiB)
// or of a statement read from a pipe (8 MiB), so both spill to disk.
constexpr std::size_t kBeyondMemory = std::size_t{20} << 20;

TEST(TextInputCli, FilesAndStandardInputGiveTheWholeInputResult) {
  ScopedTempDir dir;
  const auto spill = dir.path() / "spill";
  std::filesystem::create_directory(spill);
  testing_support::ProcessOptions options = testing_support::in_dir(dir.path());
  options.env_set["TMPDIR"] = spill.string();
  const struct {
    const char* name;
    std::string text;
  } inputs[] = {{"small", "Pin: 4321 and 4111111111111111, fever"},
                {"empty", ""},
                {"large", mixed_text(kBeyondMemory)}};
  for (const auto& input : inputs) {
    testing_support::write_bytes(dir.path() / "input.txt", input.text);
    for (const std::string mode : kModes) {
      SCOPED_TRACE(std::string(input.name) + " " + mode);
      const std::string want = kBanner + expected_product(mode, input.text);
#ifdef _WIN32
      // Windows has no /dev/stdin.
      for (const std::string argument : {"input.txt", "-"}) {
#else
      for (const std::string argument : {"input.txt", "-", "/dev/stdin"}) {
#endif
        SCOPED_TRACE(argument);
        // Written whole before the output is read: only for a run that
        // reads it, and those read all of it before they print.
        options.stdin_text = argument == "input.txt" ? "" : input.text;
        const auto r = run_program({mode, argument}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == want) << r.out.size() << " bytes, want " << want.size();
      }
    }
  }
  // The spilled parts went to files that never had a name there.
  EXPECT_TRUE(std::filesystem::is_empty(spill));
}

TEST(TextInputCli, InputThatTurnsOutNotToBeTextPrintsNothingOfIt) {
  ScopedTempDir dir;
  const std::string text = mixed_text(std::size_t{12} << 20);
  testing_support::write_bytes(dir.path() / "almost.txt", text + "\xC3(tail");
  testing_support::ProcessOptions options = testing_support::in_dir(dir.path());
  const std::string cause =
      " as UTF-8 text\n\nCaused by:\n    invalid UTF-8 at byte offset " +
      std::to_string(text.size()) + "\n";
  for (const std::string mode : kModes) {
    SCOPED_TRACE(mode);
    options.stdin_text = "";
    const auto from_file = run_program({mode, "almost.txt"}, options);
    EXPECT_EQ(from_file.status, 1);
    EXPECT_EQ(from_file.out, kBanner);
    EXPECT_EQ(from_file.err, "Error: cannot read 'almost.txt'" + cause);
    // The bad bytes come last, so the program has read everything when it
    // stops.
    options.stdin_text = text + "\xC3(tail";
    const auto from_pipe = run_program({mode, "-"}, options);
    EXPECT_EQ(from_pipe.status, 1);
    EXPECT_EQ(from_pipe.out, kBanner);
    EXPECT_EQ(from_pipe.err, "Error: cannot read standard input" + cause);
  }
}

TEST(TextInputCli, InterruptedRunLeavesNoTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "interrupting a run takes a console control event (Ctrl+C), which needs a "
                  "real console; and the spill is found through Linux's /proc";
#else
  ScopedTempDir dir;
  const auto spill = dir.path() / "spill";
  std::filesystem::create_directory(spill);
  const std::string text = mixed_text(kBeyondMemory);
  for (const char* mode : {"--redact", "--legal"}) {
    SCOPED_TRACE(mode);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      setenv("TMPDIR", spill.c_str(), 1);
      const std::string program = testing_support::executable();
      execl(program.c_str(), program.c_str(), mode, "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    // All of the text, more than the program keeps in memory, and no end:
    // the program is still reading when it is interrupted.
    ASSERT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The program has spilled to a file in the folder that has no name there.
    bool spilling = false;
    for (int attempt = 0; attempt < 100 && !spilling; ++attempt) {
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator(
               "/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(fd.path(), error).string();
        spilling = spilling || (target.starts_with(spill.string() + "/") &&
                                target.ends_with(" (deleted)"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(spilling);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_TRUE(std::filesystem::is_empty(spill));
  }
#endif
}

}  // namespace

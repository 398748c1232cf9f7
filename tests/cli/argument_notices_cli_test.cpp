// Runs the built program with arguments a user may have mistyped: an option,
// or a file name. Each gets one line on standard error; standard output and
// the exit status stay what they are without it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_expect.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::run_program;
using testing_support::ScopedTempDir;

std::string hint(const std::string& argument, const std::string& option) {
  return "\xF0\x9F\x92\xA1 Unknown option '" + argument + "'; did you mean " + option + "?\n";
}

std::string notice(const std::string& argument) {
  return "\xE2\x9A\xA0\xEF\xB8\x8F No file named '" + argument +
         "': taking the argument itself as the text\n";
}

// What a run prints on standard output, for comparison: the same arguments
// with the mistyped one left out (it is ignored), or with the text given
// where no file could be mistaken for it.
std::string output_of(const std::vector<std::string>& args, const ScopedTempDir& dir) {
  return run_program(args, testing_support::in_dir(dir.path())).out;
}

TEST(ArgumentNoticesCli, MistypedOptionGetsAHintAndChangesNothingElse) {
  ScopedTempDir dir;
  testing_support::write_bytes(dir.path() / "app.log", "card 4111 1111 1111 1111\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> without;  // the same run without the mistyped options
    std::string err;
  } cases[] = {
      // No mode: banner and usage on standard output, status 0, as before.
      {{"--redcat", "app.log", "--out", "-"},
       {"app.log", "--out", "-"},
       hint("--redcat", "--redact")},
      {{"--SRT", "x"}, {"x"}, hint("--SRT", "--srt")},
      {{"--srt=x"}, {}, hint("--srt=x", "--srt")},
      {{"--versoin"}, {}, hint("--versoin", "--version")},
      // With a mode, a mistyped value option is ignored as before.
      {{"--redact", "app.log", "--outt", "clean.log"},
       {"--redact", "app.log"},
       hint("--outt", "--out")},
      {{"--minutes", "We agreed.", "--tilte", "Q3", "--fromat", "x"},
       {"--minutes", "We agreed."},
       hint("--tilte", "--title") + hint("--fromat", "--format")},
      // Exact options, text and arguments far from any option: no hint.
      {{"--redact", "-- 4111 1111 1111 1111 --"}, {"--redact", "-- 4111 1111 1111 1111 --"}, ""},
      {{"--medical", "-x", "--patient-id", "-12"}, {"--medical", "-x", "--patient-id", "-12"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    if (c.args.front() == "--minutes") {
      // Today's date either way; the title stays the default.
      EXPECT_NE(r.out.find("Boardroom Strategy Summit"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, output_of(c.without, dir));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "clean.log"));
}

TEST(ArgumentNoticesCli, ArgumentThatReadsAsAMissingFileNameGetsANotice) {
  ScopedTempDir dir;
  testing_support::write_bytes(dir.path() / "statement.txt", "I saw the car.\n");
  std::filesystem::create_directory(dir.path() / "notes.txt");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--legal", "statment.txt"}, notice("statment.txt")},
      {{"--redact", "app.lgo"}, notice("app.lgo")},
      {{"--medical", "visits/monday"}, notice("visits/monday")},
      {{"--minutes", "board.MD"}, notice("board.MD")},
      // A file that exists, a sentence, a word, a number, a folder: none.
      {{"--legal", "statement.txt"}, ""},
      {{"--legal", "I read statement.txt aloud."}, ""},
      {{"--redact", "ABCDE1234F"}, ""},
      {{"--redact", "4111111111111111"}, ""},
      {{"--medical", "v2.5"}, ""},
      {{"--legal", "notes.txt"}, ""},
      {{"--legal"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
  }
  // The text is still the argument itself, and nothing reaches standard
  // output that did not before.
  const auto piped =
      run_program({"--redact", "app.lgo", "--out", "-"}, testing_support::in_dir(dir.path()));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "app.lgo");
  EXPECT_TRUE(piped.err.starts_with(kBanner + notice("app.lgo"))) << piped.err;
}

}  // namespace

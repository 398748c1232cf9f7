/*
 * Checks how a text mode gets its input from the command line: the argument after the mode's
 * option names a file to read or, failing that, is the text itself, and a demonstration text
 * stands in when there is no such argument. Most tests go through the fixture, which turns the
 * text or the error report into one string to compare. The last test reads one file twice through
 * TextSource.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "main/input.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using cli::ArgumentList;
using cli::option_value;
using cli::resolve_input_text;

// The next argument is the value whatever it looks like, so "--help" can be a case number. Only
// the first occurrence counts, even when a later one has another value.
TEST(OptionValue, TakesTheArgumentAfterTheFirstOccurrence) {
  const struct {
    ArgumentList args;
    const char* option;
    std::optional<std::string> want;
  } cases[] = {
      {{"prog"}, "--out", std::nullopt},
      {{"prog", "--out"}, "--out", std::nullopt},                 // option last
      {{"prog", "--out", "a.srt"}, "--out", "a.srt"},
      {{"prog", "--out", "P1", "--srt", "I", "--out", "P2"}, "--out", "P1"},
      {{"prog", "--title", ""}, "--title", ""},                    // empty value kept
      {{"prog", "--case-no", "--help"}, "--case-no", "--help"},   // option-like value
      {{"prog", "--OUT", "x"}, "--out", std::nullopt},            // case-sensitive
      {{"prog", "--out=x"}, "--out", std::nullopt},               // no equals form
      {{"--out", "zero"}, "--out", "zero"},                       // position 0 is searched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(option_value(c.args, c.option), c.want);
  }
}

// The text, or the report of the failure, as one string.
std::string text_or_error(const common::Result<std::string>& result) {
  return result ? *result : "Error: " + common::render_error_report(result.error());
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by the next.
class ResolveInputText : public testing::Test {
 protected:
  std::string resolve(const std::string& argument) {
    return text_or_error(resolve_input_text({"prog", "--medical", argument}, "--medical", "DEMO"));
  }
  testing_support::ScopedTempDir dir_;
};

TEST_F(ResolveInputText, DemonstrationTextWhenTheOptionIsLast) {
  EXPECT_EQ(resolve_input_text({"prog", "x", "--medical"}, "--medical", "DEMO").value(), "DEMO");
}

TEST_F(ResolveInputText, ReadsAFileByteForByte) {
  // Starts with a byte order mark and mixes in CRLF and trailing blanks, which a reader in text
  // mode or one that trims would alter.
  const std::string content = "\xEF\xBB\xBFline one\r\nline two\r\n  \n";
  const auto path = dir_.path() / "dictation.txt";
  testing_support::write_bytes(path, content);
  EXPECT_EQ(resolve(path.string()), content);

  // An empty file is still a file: the result is empty text, neither the path nor the
  // demonstration text.
  const auto empty = dir_.path() / "empty.txt";
  testing_support::write_bytes(empty, "");
  EXPECT_EQ(resolve(empty.string()), "");
}

TEST_F(ResolveInputText, PathsThatNameNoFileAreTheTextItself) {
  const std::string missing = (dir_.path() / "missing.txt").string();
  const std::string folder = dir_.path().string();
  // Longer than common systems allow for a file name, so that asking about the path may fail with
  // an error other than "not found"; that must not stop the run either.
  const std::string too_long(5000, 'x');
  for (const auto& argument : {missing, folder, too_long, std::string("Patient has fever"),
                               std::string("")}) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(resolve(argument), argument);
  }
}

// The offset is that of the first byte of the bad sequence: in "ok \xE2\x80" the character begins
// at 3 and is cut short by the end. ED A0 80 would be the surrogate U+D800, which UTF-8 forbids.
TEST_F(ResolveInputText, AFileThatIsNotUtf8TextIsAnError) {
  // The bad byte sits beyond the first piece read, and after a character cut
  // by the piece boundary, so that its offset counts every piece before it.
  std::string long_text;
  // Each round adds 10 bytes, so the text ends at 3145730, the first multiple of 10 not below 3
  // MiB, and that is the offset expected for the FF after it.
  while (long_text.size() < (std::size_t{3} << 20)) {
    long_text += "caf\xC3\xA9 \xE2\x80\x94 ";
  }
  const struct {
    const char* name;
    std::string content;
    std::string cause;
  } cases[] = {
      {"latin1.txt", "caf\xE9", "invalid UTF-8 at byte offset 3"},
      {"cut.txt", "ok \xE2\x80", "invalid UTF-8 at byte offset 3"},
      {"surrogate.txt", "\xED\xA0\x80", "invalid UTF-8 at byte offset 0"},
      {"long.txt", long_text + "\xFF", "invalid UTF-8 at byte offset " +
                                            std::to_string(long_text.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / c.name;
    testing_support::write_bytes(path, c.content);
    EXPECT_EQ(resolve(path.string()), "Error: cannot read '" + path.string() +
                                          "' as UTF-8 text\n\nCaused by:\n    " + c.cause);
  }
#ifndef _WIN32
  // A file nobody may read exists on POSIX only: Windows' permission bits
  // can only make a file read-only.
  if (::geteuid() != 0) {
    // The superuser can read a file without any permission bits, hence the check above. The path
    // names an existing file, so the failure is reported and the path is not taken as text.
    const auto locked = dir_.path() / "locked.txt";
    testing_support::write_bytes(locked, "text");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(resolve(locked.string()),
              "Error: cannot read '" + locked.string() +
                  "' as UTF-8 text\n\nCaused by:\n    Permission denied (os error 13)");
  }
#endif
}

// Words after the first are not joined to it, so an unquoted sentence gives just "Patient". The
// test relies on no file of that name in the working directory.
TEST_F(ResolveInputText, UsesOnlyTheOneArgumentAfterTheFirstOccurrence) {
  EXPECT_EQ(text_or_error(
                resolve_input_text({"prog", "--medical", "Patient", "fever"}, "--medical", "D")),
            "Patient");
  EXPECT_EQ(text_or_error(resolve_input_text({"prog", "--medical", "--patient-id", "X"},
                                             "--medical", "D")),
            "--patient-id");
}

TEST_F(ResolveInputText, AFileIsReadAgainWhole) {
  // Several pieces long; standard input, kept instead, is tested by running
  // the program.
  std::string text;
  while (text.size() < (std::size_t{10} << 20)) {
    text += "witness line \xC3\xA9\n";
  }
  const auto path = dir_.path() / "statement.txt";
  testing_support::write_bytes(path, text);
  // The returned consumer holds a reference to the string, which must therefore outlive the read.
  const auto collect = [](std::string& into) {
    return [&into](std::string_view piece) -> common::Result<void> {
      into.append(piece);
      return {};
    };
  };
  auto file = cli::TextSource::resolve({"p", "--legal", path.string()}, "--legal", "D");
  std::string first;
  std::string second;
  ASSERT_TRUE(file.read(collect(first), true));
  ASSERT_TRUE(file.reread(collect(second)));
  // Compared inside EXPECT_TRUE so that a failure does not print strings of 10 MiB.
  EXPECT_TRUE(first == text && second == text);
}

}  // namespace

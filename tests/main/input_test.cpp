#include <gtest/gtest.h>

#include <filesystem>

#include "main/input.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using cli::ArgumentList;
using cli::option_value;
using cli::resolve_input_text;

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

class ResolveInputText : public testing::Test {
 protected:
  std::string resolve(const std::string& argument) {
    return resolve_input_text({"prog", "--medical", argument}, "--medical", "DEMO");
  }
  testing_support::ScopedTempDir dir_;
};

TEST_F(ResolveInputText, DemonstrationTextWhenTheOptionIsLast) {
  EXPECT_EQ(resolve_input_text({"prog", "x", "--medical"}, "--medical", "DEMO"), "DEMO");
}

TEST_F(ResolveInputText, ReadsAFileByteForByte) {
  const std::string content = "\xEF\xBB\xBFline one\r\nline two\r\n  \n";
  const auto path = dir_.path() / "dictation.txt";
  testing_support::write_bytes(path, content);
  EXPECT_EQ(resolve(path.string()), content);

  const auto empty = dir_.path() / "empty.txt";
  testing_support::write_bytes(empty, "");
  EXPECT_EQ(resolve(empty.string()), "");
}

TEST_F(ResolveInputText, FallsBackToTheArgumentItself) {
  const auto invalid = dir_.path() / "latin1.txt";
  testing_support::write_bytes(invalid, "caf\xE9");
  const std::string missing = (dir_.path() / "missing.txt").string();
  const std::string folder = dir_.path().string();
  for (const auto& argument : {missing, folder, invalid.string(),
                               std::string("Patient has fever"), std::string("")}) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(resolve(argument), argument);
  }
}

TEST_F(ResolveInputText, UsesOnlyTheOneArgumentAfterTheFirstOccurrence) {
  EXPECT_EQ(resolve_input_text({"prog", "--medical", "Patient", "fever"}, "--medical", "D"),
            "Patient");
  EXPECT_EQ(resolve_input_text({"prog", "--medical", "--patient-id", "X"}, "--medical", "D"),
            "--patient-id");
}

}  // namespace

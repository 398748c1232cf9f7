/*
 * Checks the hints for mistyped options in three layers: the edit distance between two names, the
 * choice of the nearest known option for one argument, and the lines written for a whole argument
 * list. The option list below serves the last two, so adding a name to it can change which option
 * is nearest.
 */
#include "main/option_hints.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kOptions[] = {
    "--srt",        "--vtt",     "--medical", "--legal",  "--minutes", "--redact",  "--diarize",
    "--dictate",    "--mcp",     "-h",        "--help",   "-V",        "--version", "--out",
    "--patient-id", "--case-no", "--title",   "--format", "--file-id",
};

// Each pair is measured both ways, since the distance must not depend on the order. "--rdecat"
// needs two swaps, "rd e" to "re d" and "ca" to "ac". For "abc" and "ca" a distance that allowed
// edits inside a swapped pair would give 2.
TEST(OptionDistance, CountsEditsAndSwapsIgnoringLetterCase) {
  const struct {
    const char* a;
    const char* b;
    std::size_t want;
  } cases[] = {
      {"--redact", "--redact", 0},
      {"--REDACT", "--redact", 0},
      {"--redcat", "--redact", 1},  // two neighbours swapped
      {"--reduct", "--redact", 1},
      {"--redac", "--redact", 1},
      {"-redact", "--redact", 1},
      {"--rdeact", "--redact", 1},
      {"--rdecat", "--redact", 2},
      {"", "--out", 5},
      {"abc", "ca", 3},  // no edit of a swapped pair: optimal string alignment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(cli::option_distance(c.a, c.b), c.want);
    EXPECT_EQ(cli::option_distance(c.b, c.a), c.want);
  }
}

// Distance 0 does not make an argument a known option: "--SRT" differs from "--srt" in case alone
// and gets a hint, while "--redact" matches exactly and gets none.
TEST(IntendedOption, NearestOptionWithinItsTolerance) {
  const struct {
    const char* argument;
    std::optional<std::string_view> want;
  } cases[] = {
      {"--redcat", "--redact"},
      {"--mniutes", "--minutes"},
      {"--dairize", "--diarize"},
      {"-redact", "--redact"},
      {"--SRT", "--srt"},
      {"--srt=talk.mp4", "--srt"},  // no equals form: the name before it counts
      {"--patient_id", "--patient-id"},
      {"--fromat", "--format"},
      {"--fileid", "--file-id"},
      {"-H", "-h"},
      {"--versoin", "--version"},
      {"--ot", "--out"},
      // Not options, nor close enough to one.
      {"--redact", std::nullopt},  // an option itself
      {"-", std::nullopt},         // standard input
      {"--", std::nullopt},
      {"-x", std::nullopt},  // a one-letter option tolerates only its case
      {"-12", std::nullopt},
      {"--xyzact", std::nullopt},  // three edits
      {"--transcribe", std::nullopt},
      {"--red act", std::nullopt},  // a blank: text, not an option
      {"redact", std::nullopt},     // no dash
      {"---------", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(cli::intended_option(c.argument, kOptions), c.want);
  }
}

TEST(HintMistypedOptions, OneLinePerMistypedArgumentAfterTheProgramPath) {
  std::ostringstream err;
  // The first "--redcat" stands in the program's place and is skipped, so the same word gives one
  // line and not two. The known option, the lone dash and the words without a dash give none.
  cli::hint_mistyped_options({"--redcat", "--redcat", "app.log", "--out", "-", "--tilte", "x"},
                             kOptions, err);
  EXPECT_EQ(err.str(),
            "\xF0\x9F\x92\xA1 Unknown option '--redcat'; did you mean --redact?\n"
            "\xF0\x9F\x92\xA1 Unknown option '--tilte'; did you mean --title?\n");
}

}  // namespace

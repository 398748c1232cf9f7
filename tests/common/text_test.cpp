/*
 * Checks case mapping, capitalization and trimming of UTF-8 text against fixed expected strings.
 * The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

TEST(CaseMapping, UsesFullDefaultMappingsWithoutTailoring) {
  const struct {
    // A literal is split after a hex escape when a hex digit follows: in "\x9Fe" the e would be
    // read as part of the escape.
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"", "", ""},
      {"Fever BP", "fever bp", "FEVER BP"},
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},           // ß -> SS
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3"},  // final sigma: ΟΣ -> ος
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},   // İ -> i + dot above
      {"\xD1\x81\xD0\xB2\xD0\xB8\xD0\xB4\xD0\xB5\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C",
       "\xD1\x81\xD0\xB2\xD0\xB8\xD0\xB4\xD0\xB5\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C",
       "\xD0\xA1\xD0\x92\xD0\x98\xD0\x94\xD0\x95\xD0\xA2\xD0\x95\xD0\x9B\xD0\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::to_lower(c.in), c.lower);
    EXPECT_EQ(common::to_upper(c.in), c.upper);
  }
}

TEST(CapitalizeFirst, MapsOnlyTheFirstCharacter) {
  EXPECT_EQ(common::capitalize_first(""), "");
  EXPECT_EQ(common::capitalize_first("patient"), "Patient");
  // ß takes its full upper-case mapping, two capitals, not the title-case Ss.
  EXPECT_EQ(common::capitalize_first("\xC3\x9F" "e"), "SSe");
  EXPECT_EQ(common::capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  // A first character without case stays, and the a after it is not capitalized instead.
  EXPECT_EQ(common::capitalize_first("1abc"), "1abc");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  word  ", "word"},
      {"\xC2\xA0word\xE3\x80\x80", "word"},  // no-break space, ideographic space
      {"a b", "a b"},
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) {
    // Names the input on failure, since every row fails at the same line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::trim_white_space(c.in), c.want);
  }
}

}  // namespace

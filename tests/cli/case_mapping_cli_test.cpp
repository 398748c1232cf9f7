// The program links an empty ICU data package instead of ICU's data library,
// while this test links the full one: the case mappings it prints must be the
// ones the full data gives.

#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::run_program;
using testing_support::ScopedTempDir;

TEST(IcuDataStub, ProgramUpperCasesAsFullIcuData) {
  const std::string titles[] = {
      "stra\xC3\x9F" "e",                  // ß: one letter becomes two
      "\xEF\xAC\x81x \xC5\x89",            // ligature fi, n preceded by apostrophe
      "\xCE\x90 \xCE\xB0 \xC7\xB0",        // letters that gain combining marks
      "\xF0\x90\x90\xA8 \xEA\xAD\xB0",     // Deseret (outside the BMP), Cherokee
      "i \xC4\xB1 \xC4\xB0",               // no Turkish tailoring in the root locale
      "\xCF\x82\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",
  };
  const std::string prefix = "# \xF0\x9F\x93\x8B EXECUTIVE BOARDROOM MINUTES: ";
  ScopedTempDir dir;
  for (const auto& title : titles) {
    SCOPED_TRACE(title);
    const auto r = run_program({"--minutes", "notes", "--title", title},
                               testing_support::in_dir(dir.path()));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(prefix + common::to_upper(title) + "\n"), std::string::npos);
    EXPECT_NE(common::to_upper(title), title);
  }
}

}  // namespace

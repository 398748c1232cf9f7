/*
 * Checks how errors with a chain of causes are built and printed, and how a result holds a value
 * or an error.
 */
#include <gtest/gtest.h>

#include "base/result.hpp"

namespace {

using base::Error;
using base::render_error_report;

// No cause prints the message alone, a single cause is indented without a number, and several are
// numbered from 0.
TEST(ErrorReport, ListsCausesUnderTheMessage) {
  const struct {
    Error error;
    const char* want;
  } cases[] = {
      {Error("disk on fire"), "disk on fire"},
      {Error("cannot write 'a.srt'", {"No such file or directory (os error 2)"}),
       "cannot write 'a.srt'\n\nCaused by:\n    No such file or directory (os error 2)"},
      {Error("outer", {"middle", "inner", "root"}),
       "outer\n\nCaused by:\n    0: middle\n    1: inner\n    2: root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(render_error_report(c.error), c.want);
  }
}

TEST(ErrorReport, ContextPutsTheOldMessageFirstAmongCauses) {
  // Each context call moves the current message to the front of the causes, so the newest cause
  // comes first and the root stays last.
  Error error = Error("root cause").context("middle").context("outer");
  EXPECT_EQ(error.message, "outer");
  EXPECT_EQ(error.causes, (std::vector<std::string>{"middle", "root cause"}));
  EXPECT_EQ(render_error_report(error),
            "outer\n\nCaused by:\n    0: middle\n    1: root cause");
}

TEST(Result, CarriesEitherValueOrError) {
  base::Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  base::Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "nope");
  // A default-constructed Result<void> means success; an Error converts to a failed result.
  base::Result<void> done;
  EXPECT_TRUE(done);
  base::Result<void> failed = Error("x");
  EXPECT_FALSE(failed);
}

}  // namespace

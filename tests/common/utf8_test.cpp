#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

namespace {

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII text that is longer than sixteen bytes", true},
      {"\xEF\xBB\xBFwith BOM", true},
      {"caf\xC3\xA9 \xE0\xA4\xA8\xE0\xA4\xAE \xF0\x9F\x8E\x99\xEF\xB8\x8F", true},
      {"\xF4\x8F\xBF\xBF", true},                  // U+10FFFF
      {"\xC0\xAF", false},                          // overlong '/'
      {"\xE0\x80\xAF", false},                      // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", false},                  // overlong, 4 bytes
      {"\xED\xA0\x80", false},                      // surrogate D800
      {"\xF4\x90\x80\x80", false},                  // above U+10FFFF
      {"abc\xE2\x82", false},                       // truncated at the end
      {"0123456789abcdef\x80", false},              // stray continuation after fast path
      {"\xC3(", false},                             // bad continuation
      {"\xFF", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(common::is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace

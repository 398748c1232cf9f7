#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

// Unicode's table of well-formed byte sequences, written out plainly as the
// oracle for both validators: the length of the well-formed prefix.
std::size_t well_formed_prefix(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = s[i];
    std::size_t length = 1;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (c == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      length = 3;
    } else if (c == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (c == 0xF4) {
      length = 4;
      high = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3) {
      length = 4;
    } else {
      return i;
    }
    if (n - i < 2 || s[i + 1] < low || s[i + 1] > high) {
      return i;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (n - i <= k || s[i + k] < 0x80 || s[i + k] > 0xBF) {
        return i;
      }
    }
    i += length;
  }
  return n;
}

// Long texts are checked 32 bytes at a time: every lead byte with every
// second byte and typical later bytes, placed across block boundaries and cut
// off at the end of the text. Both implementations run on every machine, and
// the byte-by-byte one must also say where the first bad byte is.
TEST(IsValidUtf8, LongTextsAgreeWithTheTableOfWellFormedSequences) {
  const unsigned later[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  const std::size_t positions[] = {0, 30, 31, 32, 62, 63, 93};
  int mismatches = 0;
  const auto check = [&](const std::string& text) {
    const std::size_t want = well_formed_prefix(text);
    const bool valid = want == text.size();
    if ((common::is_valid_utf8(text) != valid || common::is_valid_utf8_vector(text) != valid ||
         common::valid_utf8_prefix_scalar(text) != want ||
         common::valid_utf8_prefix(text) != want) &&
        ++mismatches <= 10) {
      ADD_FAILURE() << testing::PrintToString(text);
    }
  };
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    for (unsigned second = 0; second <= 0xFF; ++second) {
      for (const unsigned third : later) {
        for (const unsigned fourth : later) {
          if ((length < 3 && third != 0) || (length < 4 && fourth != 0)) {
            continue;
          }
          for (const std::size_t position : positions) {
            std::string text(100, 'x');
            text[position] = static_cast<char>(lead);
            text[position + 1] = static_cast<char>(second);
            text[position + 2] = static_cast<char>(length >= 3 ? third : 'x');
            text[position + 3] = static_cast<char>(length >= 4 ? fourth : 'x');
            check(text);
            check(text.substr(0, std::max<std::size_t>(64, position + length)));
            check(text.substr(0, std::max<std::size_t>(64, position + length - 1)));
          }
        }
      }
    }
  }
  std::mt19937 random(2026);
  const char* const pieces[] = {"a", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80",
                                "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\n"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t size = 64 + random() % 200;
    while (text.size() < size) {
      text += pieces[random() % 8];
    }
    for (unsigned damage = random() % 3; damage > 0; --damage) {
      text[random() % text.size()] = static_cast<char>(random() & 0xFF);
    }
    check(text);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CompleteUtf8Prefix, HoldsBackOnlyASequenceThatMoreBytesCouldComplete) {
  const struct {
    std::string bytes;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xC3", 2},
      {"ab\xC3\xA9", 4},
      {"a\xE2\x80", 1},
      {"a\xE2\x80\x94", 4},
      {"\xF0\x9F\x98", 0},
      {"\xF0\x9F\x98\x80", 4},
      {"a\x80\x80\x80", 4},  // stray continuations: nothing to wait for
      {"a\xFF", 1},  // never valid; the check at the end reports it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(common::complete_utf8_prefix(c.bytes), c.want);
  }
}

}  // namespace

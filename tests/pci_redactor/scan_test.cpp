// The candidate finders may only skip positions where the matcher itself
// cannot start a match. These tests ask the matcher, over every code point,
// which characters can start a match, and check that the finders keep them.

#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pci_redactor/scan.hpp"
#include "support/unicode.hpp"

namespace {

using pci_redactor::find_digit_candidate;
using pci_redactor::find_keyword_candidate;
using pci_redactor::find_pan_candidate;
using pci_redactor::kNoCandidate;

using testing_support::utf8;

using Finder = std::size_t (*)(std::string_view, std::size_t);

// Checks `find` on `text` as it is, which short texts take byte by byte, and
// padded so that the finder reaches it 16 and 32 bytes at a time.
void expect_found(Finder find, const std::string& text, std::size_t from, std::size_t want) {
  EXPECT_EQ(find(text, from), want);
  constexpr std::size_t kPad = 40;
  const std::string padded = std::string(kPad, '#') + text + std::string(kPad, ' ');
  EXPECT_EQ(find(padded, from + kPad), want == kNoCandidate ? kNoCandidate : want + kPad)
      << "padded";
}

bool is_scalar_value(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

class Matcher {
 public:
  explicit Matcher(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr));
    EXPECT_NE(code_, nullptr) << pattern;
    data_.reset(pcre2_match_data_create(1, nullptr));
  }
  bool matches(const std::string& subject) const {
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       0, 0, data_.get(), nullptr) >= 0;
  }
  // Every code point the pattern accepts as a whole subject.
  std::vector<char32_t> all_matching() const {
    std::vector<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (is_scalar_value(c) && matches(utf8(c))) {
        found.push_back(c);
      }
    }
    return found;
  }

 private:
  struct CodeFree {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
  };
  struct DataFree {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
  };
  std::unique_ptr<pcre2_code, CodeFree> code_;
  std::unique_ptr<pcre2_match_data, DataFree> data_;
};

TEST(FindDigitCandidate, KeepsEveryDigitTheMatcherKnows) {
  // How many digits there are depends on the library's Unicode version
  // (660 in Unicode 14); whatever the version, they come in runs of ten.
  const auto digits = Matcher(R"(\d$)").all_matching();
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.size() % 10, 0u);
  for (const char32_t c : digits) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(pci_redactor::is_decimal_digit(c));
    std::string eight;
    for (int i = 0; i < 8; ++i) {
      eight += utf8(c);
    }
    expect_found(&find_digit_candidate, eight, 0, 0);
    expect_found(&find_digit_candidate, "a " + eight, 1, 2);
  }
}

TEST(FindDigitCandidate, SkipsOnlyWhereNoMatchCanStart) {
  const struct {
    const char* text;
    std::size_t from;
    std::size_t want;
  } cases[] = {
      // Four digits, an optional separator and four digits must follow.
      {"", 0, kNoCandidate},
      {"12345678", 0, 0},
      {"1234 5678", 0, 0},
      {"1234-5678", 0, 0},
      {"1234\t5678", 0, 0},
      {"1234\n5678", 0, 0},
      {"1234567", 0, kNoCandidate},
      {"1234 567", 0, kNoCandidate},
      {"1234  5678", 0, kNoCandidate},        // two spaces
      {"1234:5678", 0, kNoCandidate},
      {"1234  5678 9012", 0, 6},              // the second group may begin one
      {"12:30, 2024-01-05, 3 items, order 88213", 0, kNoCandidate},
      {"x1234 5678 9012", 0, 6},              // a letter before the first group
      {"_12345678", 0, kNoCandidate},
      {"123456789", 1, kNoCandidate},         // inside a run
      // Non-ASCII bytes may be digits or spaces of another script: the
      // pattern decides.
      {"\xC3\xA9" "12345678", 0, 2},          // after a non-ASCII letter
      {"12\xEF\xBC\x91\xEF\xBC\x91", 0, 0},   // fullwidth digits
      {"1234\xC2\xA0" "5678", 0, 0},           // no-break space
      {"1234-56\xE0\xA5\xAC", 0, 0},           // Devanagari digit
      {"\xE0\xA5\xA7", 0, 0},                  // one Devanagari digit
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 44444444", 0, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_found(&find_digit_candidate, c.text, c.from, c.want);
  }
}

TEST(FindCandidates, AsciiWordCharactersAgreeWithTheWordClass) {
  const Matcher word(R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]$)");
  for (int b = 1; b < 0x80; ++b) {
    const std::string before(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    // Nothing else in these texts keeps a finder off, so the byte under test
    // decides (a digit byte is itself the start of a digit run).
    const std::size_t want = word.matches(before) ? kNoCandidate : 1;
    expect_found(&find_digit_candidate, before + "41111111", 0, b >= '0' && b <= '9' ? 0 : want);
    expect_found(&find_keyword_candidate, before + "cvv", 0, want);
    expect_found(&find_pan_candidate, before + "ABCDE1234F", 0, want);
  }
}

TEST(FindDigitCandidate, AsciiSeparatorsAgreeWithTheSeparatorClass) {
  const Matcher separator(R"([-\p{White_Space}]$)");
  for (int b = 1; b < 0x80; ++b) {
    const std::string between(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    const bool kept = separator.matches(between) || (b >= '0' && b <= '9');
    expect_found(&find_digit_candidate, "1234" + between + "5678", 0, kept ? 0 : kNoCandidate);
  }
}

TEST(FindKeywordCandidate, KeepsEveryCaseVariantOfTheFirstTwoLetters) {
  const char* const keywords[] = {"cvv", "cvc", "security code", "pin"};
  for (const std::string keyword : keywords) {
    const auto firsts = Matcher("(?i)" + keyword.substr(0, 1) + "$").all_matching();
    const auto seconds = Matcher("(?i)" + keyword.substr(1, 1) + "$").all_matching();
    ASSERT_GE(firsts.size(), 2u);
    ASSERT_GE(seconds.size(), 2u);
    for (const char32_t first : firsts) {
      for (const char32_t second : seconds) {
        const std::string text = "(" + utf8(first) + utf8(second) + keyword.substr(2);
        SCOPED_TRACE(text);
        expect_found(&find_keyword_candidate, text, 0, 1);
      }
    }
  }
  expect_found(&find_keyword_candidate, "case spin cat pen", 0, kNoCandidate);
}

TEST(FindPanCandidate, NeedsTheWholeShape) {
  const struct {
    const char* text;
    std::size_t want;
  } cases[] = {
      {"PAN ABCDE1234F.", 4},
      {"ABCDE1234F", 0},
      {"ABCDE1234", kNoCandidate},
      {"ABCD1234FG", kNoCandidate},
      {"abcde1234f", kNoCandidate},
      {"Long Text Before ABCDE1234F", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_found(&find_pan_candidate, c.text, 0, c.want);
  }
}

TEST(FindCandidates, FastPathsAgreeWithTheBytewiseOnes) {
  // Pieces of every kind the filters tell apart, malformed sequences among
  // them, joined at random so that they fall at every offset of a vector.
  const char* const pieces[] = {
      "1", "12", "1234", "5678", " ", "-", "\t", "  ", ":", "=", ".", ",", "_", "a", "x", "Z",
      "cvv", "CVC", "Cv", "pin", "PI", "security", "Se", "s", "c", "p", "ABCDE", "AB", "1234F",
      "ABCDE1234F", "\xC5\xBF" "e",            // long s
      "\xE0\xA5\xA6", "\xE0\xA5\x8D",          // Devanagari digit and virama
      "\xE0\xA4\xB0", "\xE0\xBC\xA0",          // Devanagari ra, Tibetan digit
      "\xE1\x81\x80", "\xE1\xB1\x90",          // Myanmar and Ol Chiki digits
      "\xE1\xBA\xA1", "\xD9\xA3", "\xDF\x80",  // Vietnamese letter, Arabic and NKo digits
      "\xEA\x98\xA0", "\xEF\xBC\x91",          // Vai digit, fullwidth one
      "\xF0\x9D\x9F\x8E", "\xC3\xA9", "\xE4\xB8\xAD",  // bold digit, e acute, a Han
      "\x80", "\xC5", "\xE0", "\xE1", "\xF0", "\xFF", "\xD9" "1",  // malformed
  };
  struct Pair {
    Finder fast;
    Finder bytewise;
  };
  const Pair finders[] = {
      {&find_digit_candidate, &pci_redactor::bytewise::find_digit_candidate},
      {&find_keyword_candidate, &pci_redactor::bytewise::find_keyword_candidate},
      {&find_pan_candidate, &pci_redactor::bytewise::find_pan_candidate},
      {&pci_redactor::find_any_candidate, &pci_redactor::bytewise::find_any_candidate},
      {&pci_redactor::find_plain_cut, &pci_redactor::bytewise::find_plain_cut},
  };
  std::mt19937 random(12);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> count(0, 60);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (std::size_t i = count(random); i > 0; --i) {
      text += pieces[pick(random)];
    }
    SCOPED_TRACE(text);
    for (std::size_t from = 0; from <= text.size(); ++from) {
      for (const auto& finder : finders) {
        ASSERT_EQ(finder.fast(text, from), finder.bytewise(text, from)) << "from " << from;
      }
      for (std::size_t to = from; to <= text.size(); to += 7) {
        ASSERT_EQ(pci_redactor::last_plain_cut(text, from, to),
                  pci_redactor::bytewise::last_plain_cut(text, from, to))
            << "from " << from << " to " << to;
      }
    }
  }
}

}  // namespace

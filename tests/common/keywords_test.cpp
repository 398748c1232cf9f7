#include "common/keywords.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/unicode.hpp"

namespace {

using testing_support::utf8;

std::uint64_t scanned(std::span<const std::string_view> keywords, std::string_view text,
                      std::size_t piece) {
  common::KeywordScanner scanner(keywords);
  while (!text.empty()) {
    // Pieces end on character boundaries, as the input reader cuts them.
    std::size_t size = std::min(piece, text.size());
    while (size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
      ++size;
    }
    scanner.feed(text.substr(0, size));
    text.remove_prefix(size);
  }
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    found |= std::uint64_t{scanner.hits().contains(keywords[i])} << i;
  }
  return found;
}

std::uint64_t whole(std::span<const std::string_view> keywords, std::string_view text) {
  const auto hits = common::find_keywords(text, keywords);
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    found |= std::uint64_t{hits.contains(keywords[i])} << i;
  }
  return found;
}

// The scanner lower-cases without ICU. Every code point that lower-casing
// changes, between two letters, must give the letters, spaces and
// adjacencies that ICU's full lower-case mapping gives: q + each letter, each
// letter + q, and "qq" (a character that vanishes), plus each letter and the
// space alone. Code points it leaves unchanged are ASCII, checked the same
// way, or stay non-ASCII, which the scanner passes over.
TEST(KeywordScanner, LowerCasesEveryCodePointAsIcuDoes) {
  std::vector<std::string> storage;
  for (char c = 'a'; c <= 'z'; ++c) {
    storage.push_back(std::string("q") + c);
    storage.push_back(std::string(1, c) + "q");
  }
  storage.push_back("qq");
  storage.push_back(" ");
  std::vector<std::string_view> keywords(storage.begin(), storage.end());
  std::vector<std::string> letter_storage;
  for (char c = 'a'; c <= 'z'; ++c) {
    letter_storage.push_back(std::string(1, c));
  }
  std::vector<std::string_view> letters(letter_storage.begin(), letter_storage.end());
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) ||
        (c >= 0x80 && !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED))) {
      continue;
    }
    // The text holds no letter q apart from the two around the code point.
    const std::string text = "Q" + utf8(c) + "q";
    const std::string alone = utf8(c);
    if (scanned(keywords, text, 64) != whole(keywords, text) ||
        scanned(letters, alone, 64) != whole(letters, alone)) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(KeywordScanner, PiecesOfEverySizeFindWhatTheWholeTextHas) {
  const std::string_view keywords[] = {"fever", "chest pain", "bp", "temp", "gas",
                                       "pain",  "decide",     "i",  "ik"};
  const std::string cases[] = {
      "",
      "FEVER",
      "sub\xC5\xBFpoena Chest  Pain chest pain",
      "\xC4\xB0" "k \xE2\x84\xAA" "temp",  // dotted capital I, Kelvin sign
      "i\xE2\x84\xAA gastric",
      "d\xC3\xA9" "cide decidE",
  };
  std::mt19937 random(12);
  std::string noisy;
  const char* const parts[] = {"fe", "ver", " ", "CHEST", "pa", "in", "\xC3\xA9", "bP", "\n"};
  while (noisy.size() < 5000) {
    noisy += parts[random() % 9];
  }
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  texts.push_back(noisy);
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const std::uint64_t want = whole(keywords, text);
    for (std::size_t piece = 1; piece <= 12; ++piece) {
      EXPECT_EQ(scanned(keywords, text, piece), want) << "pieces of " << piece;
    }
    EXPECT_EQ(scanned(keywords, text, 4096), want);
  }
}

}  // namespace

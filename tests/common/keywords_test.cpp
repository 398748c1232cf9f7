#include "common/keywords.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/unicode.hpp"

namespace {

using testing_support::utf8;

// The two paths of the scanner: the vector filter in front of the automaton
// (on processors with AVX2), and the automaton alone.
enum class Path { kFiltered, kBytewise };
constexpr Path kPaths[] = {Path::kFiltered, Path::kBytewise};

std::uint64_t scanned(std::span<const std::string_view> keywords, std::string_view text,
                      std::size_t piece, Path path = Path::kFiltered) {
  common::KeywordScanner scanner(keywords);
  while (!text.empty()) {
    // Pieces end on character boundaries, as the input reader cuts them.
    std::size_t size = std::min(piece, text.size());
    while (size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
      ++size;
    }
    if (path == Path::kFiltered) {
      scanner.feed(text.substr(0, size));
    } else {
      scanner.feed_bytewise(text.substr(0, size));
    }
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
// way, or stay non-ASCII, which the scanner passes over. Each text is also
// tried with digits around it, long enough for the vector filter to look at
// the code point.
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
    for (const std::string padding : {"", "0123456789012345678901234567890123456789"}) {
      // The text holds no letter q apart from the two around the code point.
      const std::string text = padding + "Q" + utf8(c) + "q" + padding;
      const std::string alone = padding + utf8(c) + padding;
      for (const Path path : kPaths) {
        if (scanned(keywords, text, 4096, path) != whole(keywords, text) ||
            scanned(letters, alone, 4096, path) != whole(letters, alone)) {
          ++mismatches;
          ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " padded "
                        << padding.size() << " path " << static_cast<int>(path);
        }
      }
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
    for (const Path path : kPaths) {
      for (std::size_t piece = 1; piece <= 12; ++piece) {
        EXPECT_EQ(scanned(keywords, text, piece, path), want) << "pieces of " << piece;
      }
      EXPECT_EQ(scanned(keywords, text, 4096, path), want);
    }
  }
}

// The vector filter looks 32 positions at a time and hands the last stretch
// of each piece to the automaton: every keyword, upper-cased or spelled with
// U+0130 or U+212A, is found at every position around those cuts.
TEST(KeywordScanner, FindsKeywordsAtEveryOffsetFromTheFilterBlocks) {
  const std::string_view keywords[] = {"hypertension", "chest pain", "bp", "gas", "i",
                                       "ki",           "kick",       "taxi"};
  const std::string spellings[] = {
      "hypertension", "HyPERTENSION", "chest pain", "CHEST PAIN", "bp", "gAs",
      "\xC4\xB0",                             // U+0130 gives "i"
      "\xE2\x84\xAA" "I",                    // U+212A gives "k"
      "\xE2\x84\xAA" "ic\xE2\x84\xAA",   // "kick" with two Kelvin signs
      "tax\xC4\xB0",                          // "taxi" ending in U+0130
  };
  // Near misses around the keyword: the right first and last bytes, text
  // that is not UTF-8, accented letters, NUL.
  using namespace std::string_literals;
  const std::string filler = "hypertensio chest  pain b p ga\xC3\xA9\xFF\x00 tax "s;
  for (const auto& spelling : spellings) {
    for (std::size_t offset = 0; offset < 80; ++offset) {
      std::string text;
      while (text.size() < offset) {
        text += filler;
      }
      text.resize(offset);
      text += spelling;
      text += filler;
      text += filler;
      const std::uint64_t want = whole(keywords, text);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{33}, std::size_t{50},
                                      std::size_t{4096}}) {
        for (const Path path : kPaths) {
          EXPECT_EQ(scanned(keywords, text, piece, path), want)
              << spelling << " at " << offset << ", pieces of " << piece;
        }
      }
    }
  }
}

}  // namespace

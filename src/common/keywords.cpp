#include "common/keywords.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "common/text.hpp"

namespace common {
namespace {

// Symbol classes of the automaton: 1..26 the letters a-z, 27 the space, 0
// everything else, and kEscape the lead bytes of the two characters outside
// ASCII whose lower-case forms contain a letter.
constexpr std::size_t kSymbols = 28;
constexpr std::uint8_t kOther = 0;
constexpr std::uint8_t kSpace = 27;
constexpr std::uint8_t kEscape = 0xFF;

constexpr std::uint8_t letter_symbol(char c) { return static_cast<std::uint8_t>(c - 'a' + 1); }

// Bytes of the lower-cased text as the automaton sees them. Non-ASCII
// characters lower-case to non-ASCII ones, which no keyword contains, with
// two exceptions (checked against ICU over every code point by the tests):
// U+0130 becomes "i" and a combining dot, U+212A (Kelvin sign) becomes "k".
constexpr std::array<std::uint8_t, 256> kByteSymbol = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) {
    table[static_cast<std::size_t>(c)] = letter_symbol(static_cast<char>(c));
    table[static_cast<std::size_t>(c - 'a' + 'A')] = letter_symbol(static_cast<char>(c));
  }
  table[' '] = kSpace;
  table[0xC4] = kEscape;  // U+0100..U+013F, U+0130 among them
  table[0xE2] = kEscape;  // U+2000..U+2FFF, U+212A among them
  return table;
}();

std::uint8_t keyword_symbol(char c) { return c == ' ' ? kSpace : letter_symbol(c); }

}  // namespace

bool KeywordHits::contains(std::string_view keyword) const {
  const auto it = std::find(keywords_.begin(), keywords_.end(), keyword);
  return it != keywords_.end() && (found_ >> (it - keywords_.begin()) & 1) != 0;
}

bool KeywordHits::contains_any(std::initializer_list<std::string_view> keywords) const {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view keyword) { return contains(keyword); });
}

KeywordHits find_keywords(std::string_view text, std::span<const std::string_view> keywords) {
  const std::string lowered = to_lower(text);
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (lowered.find(keywords[i]) != std::string::npos) {
      found |= std::uint64_t{1} << i;
    }
  }
  return KeywordHits(keywords, found);
}

KeywordScanner::KeywordScanner(std::span<const std::string_view> keywords)
    : keywords_(keywords) {
  // The trie, its failure links, then the full transition table.
  std::vector<std::array<std::int32_t, kSymbols>> go(1);
  go[0].fill(-1);
  std::vector<std::uint64_t> own(1, 0);
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    std::size_t state = 0;
    for (const char c : keywords[i]) {
      const std::uint8_t symbol = keyword_symbol(c);
      if (go[state][symbol] < 0) {
        go[state][symbol] = static_cast<std::int32_t>(go.size());
        go.emplace_back().fill(-1);
        own.push_back(0);
      }
      state = static_cast<std::size_t>(go[state][symbol]);
    }
    own[state] |= std::uint64_t{1} << i;
    all_ |= std::uint64_t{1} << i;
  }
  std::vector<std::size_t> fail(go.size(), 0);
  std::deque<std::size_t> queue;
  for (std::size_t symbol = 0; symbol < kSymbols; ++symbol) {
    if (go[0][symbol] < 0) {
      go[0][symbol] = 0;
    } else {
      queue.push_back(static_cast<std::size_t>(go[0][symbol]));
    }
  }
  while (!queue.empty()) {
    const std::size_t state = queue.front();
    queue.pop_front();
    own[state] |= own[fail[state]];
    for (std::size_t symbol = 0; symbol < kSymbols; ++symbol) {
      const std::int32_t child = go[state][symbol];
      const std::size_t fallback = static_cast<std::size_t>(go[fail[state]][symbol]);
      if (child < 0) {
        go[state][symbol] = static_cast<std::int32_t>(fallback);
      } else {
        fail[static_cast<std::size_t>(child)] = fallback;
        queue.push_back(static_cast<std::size_t>(child));
      }
    }
  }
  // Renumber: states without matches first (the root stays 0).
  std::vector<std::uint16_t> number(go.size());
  std::uint16_t next_number = 0;
  for (int with_matches = 0; with_matches < 2; ++with_matches) {
    if (with_matches == 1) {
      first_matching_ = next_number;
    }
    for (std::size_t state = 0; state < go.size(); ++state) {
      if ((own[state] != 0) == (with_matches == 1)) {
        number[state] = next_number++;
      }
    }
  }
  next_.resize(go.size() * kSymbols);
  matches_.resize(go.size());
  for (std::size_t state = 0; state < go.size(); ++state) {
    matches_[number[state]] = own[state];
    for (std::size_t symbol = 0; symbol < kSymbols; ++symbol) {
      next_[number[state] * kSymbols + symbol] =
          number[static_cast<std::size_t>(go[state][symbol])];
    }
  }
}

void KeywordScanner::step(std::uint8_t symbol) {
  state_ = next_[state_ * kSymbols + symbol];
  if (state_ >= first_matching_) {
    found_ |= matches_[state_];
  }
}

void KeywordScanner::feed(std::string_view piece) {
  const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  const std::uint16_t* const next = next_.data();
  const std::uint64_t* const matches = matches_.data();
  std::uint16_t state = state_;
  std::uint64_t found = found_;
  for (std::size_t i = 0; i < n && found != all_; ++i) {
    const std::uint8_t symbol = kByteSymbol[s[i]];
    if (symbol == kEscape) {
      state_ = state;
      found_ = found;
      if (s[i] == 0xC4 && i + 1 < n && s[i + 1] == 0xB0) {
        step(letter_symbol('i'));
        step(kOther);  // the combining dot above
        i += 1;
      } else if (s[i] == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA) {
        step(letter_symbol('k'));
        i += 2;
      } else {
        step(kOther);
      }
      state = state_;
      found = found_;
      continue;
    }
    state = next[state * kSymbols + symbol];
    if (state >= first_matching_) {
      found |= matches[state];
    }
  }
  state_ = state;
  found_ = found;
}

}  // namespace common

#include "common/keywords.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>

#include "common/text.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILLMERE_KEYWORDS_AVX2 1
#endif

namespace common {
namespace {

// Symbol classes of the automaton: 1..26 the letters a-z, 27 the space, 0
// everything else, and kEscape the lead bytes of the two characters outside
// ASCII whose lower-case forms contain a letter.
constexpr std::size_t kSymbols = 28;
// Rows of the transition table are this long, so that a row offset becomes
// a state number by a shift.
constexpr std::uint32_t kStride = 32;
constexpr int kStrideShift = 5;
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

// The vector filter compares bytes with their 0x20 bit set: A-Z then equal
// a-z, the space stays itself, and nothing else can equal a letter (NUL can
// equal the space, which only costs a needless look).
constexpr std::uint8_t kFold = 0x20;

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
  std::vector<std::uint32_t> number(go.size());
  std::uint32_t next_number = 0;
  for (int with_matches = 0; with_matches < 2; ++with_matches) {
    if (with_matches == 1) {
      first_matching_ = next_number * kStride;
    }
    for (std::size_t state = 0; state < go.size(); ++state) {
      if ((own[state] != 0) == (with_matches == 1)) {
        number[state] = next_number++;
      }
    }
  }
  next_.assign(go.size() * kStride, 0);
  matches_.resize(go.size());
  for (std::size_t state = 0; state < go.size(); ++state) {
    matches_[number[state]] = own[state];
    for (std::size_t symbol = 0; symbol < kSymbols; ++symbol) {
      next_[number[state] * kStride + symbol] =
          number[static_cast<std::size_t>(go[state][symbol])] * kStride;
    }
  }

  for (const std::string_view keyword : keywords) {
    longest_ = std::max(longest_, keyword.size());
    escape_i_ = escape_i_ || keyword.find('i') != std::string_view::npos;
    escape_k_ = escape_k_ || keyword.find('k') != std::string_view::npos;
    if (keyword.size() == 1) {
      single_letters_.push_back(static_cast<std::uint8_t>(keyword[0]));
    } else if (keyword.size() >= 2) {
      Probe& probe = probes_.emplace_back();
      std::fill(std::begin(probe.first), std::end(probe.first), keyword[0]);
      std::fill(std::begin(probe.second), std::end(probe.second), keyword[1]);
      std::fill(std::begin(probe.last), std::end(probe.last), keyword.back());
      probe.last_offset = keyword.size() - 1;
    }
  }
}

std::size_t KeywordScanner::run(const unsigned char* s, std::size_t at, std::size_t n,
                                std::size_t until) {
  const std::uint32_t* const next = next_.data();
  std::uint32_t state = state_;
  std::uint64_t found = found_;
  std::size_t i = at;
  while (i < n) {
    const std::uint8_t symbol = kByteSymbol[s[i]];
    if (symbol != kEscape) [[likely]] {
      state = next[state + symbol];
      ++i;
    } else if (s[i] == 0xC4 && i + 1 < n && s[i + 1] == 0xB0) {
      // "i" and a combining dot above: the dot ends any match, so only the
      // "i" can complete one.
      state = next[state + letter_symbol('i')];
      if (state >= first_matching_) {
        found |= matches_[state >> kStrideShift];
      }
      state = next[state + kOther];
      i += 2;
    } else if (s[i] == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA) {
      state = next[state + letter_symbol('k')];
      i += 3;
    } else {
      state = next[state + kOther];
      ++i;
    }
    if (state >= first_matching_) {
      found |= matches_[state >> kStrideShift];
      if (found == all_) {
        break;
      }
    }
    if (state == 0 && i >= until) {
      break;
    }
  }
  state_ = state;
  found_ = found;
  return i;
}

void KeywordScanner::feed_bytewise(std::string_view piece) {
  if (found_ != all_) {
    run(reinterpret_cast<const unsigned char*>(piece.data()), 0, piece.size(), piece.size());
  }
}

#ifdef QUILLMERE_KEYWORDS_AVX2
namespace {

#define QUILLMERE_TARGET_AVX2 __attribute__((target("avx2")))

QUILLMERE_TARGET_AVX2 inline __m256i folded(const unsigned char* p) {
  return _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                         _mm256_set1_epi8(static_cast<char>(kFold)));
}

QUILLMERE_TARGET_AVX2 inline __m256i vector(const std::uint8_t (&bytes)[32]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

QUILLMERE_TARGET_AVX2 inline __m256i equal(__m256i bytes, std::uint8_t value) {
  return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(value)));
}

bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

}  // namespace

// Where the automaton must look next: positions where some keyword's first,
// second and last bytes (case folded) are in place, 32 at a time; from any
// other position no keyword can start, so the automaton stays at its root
// there. U+0130 and U+212A lower-case to letters in fewer bytes than they
// take, which moves the bytes the filter compares: the automaton reads each
// of them from the longest keyword's length before it. Near the end of the
// piece, where the filter would read past it, the automaton takes over.
QUILLMERE_TARGET_AVX2 void KeywordScanner::feed_filtered(const unsigned char* s,
                                                         std::size_t n) {
  const std::size_t before = longest_ > 0 ? longest_ - 1 : 0;
  const std::size_t ahead = std::max<std::size_t>(longest_, 1);
  std::size_t at = state_ == 0 ? 0 : run(s, 0, n, 0);
  // The automaton is now at its root at `at`, and no keyword that started
  // before is still open. The blocks below see escapes from `before` bytes
  // after their start; those nearer are looked for one by one.
  const std::size_t first_block = at;
  for (std::size_t i = at; i < first_block + before && i + 1 < n && found_ != all_; ++i) {
    if (i >= at && ((escape_i_ && s[i] == 0xC4 && s[i + 1] == 0xB0) ||
                    (escape_k_ && s[i] == 0xE2 && s[i + 1] == 0x84))) {
      at = run(s, at, n, i + 1);
    }
  }
  std::size_t p = first_block;
  for (; p + 32 + ahead <= n && found_ != all_; p += 32) {
    const __m256i first = folded(s + p);
    const __m256i second = folded(s + p + 1);
    __m256i hit = _mm256_setzero_si256();
    // Unrolled, the loop spends its instructions on comparisons.
#pragma GCC unroll 4
    for (const Probe& probe : probes_) {
      const __m256i pair = _mm256_and_si256(_mm256_cmpeq_epi8(first, vector(probe.first)),
                                            _mm256_cmpeq_epi8(second, vector(probe.second)));
      const __m256i last =
          _mm256_cmpeq_epi8(folded(s + p + probe.last_offset), vector(probe.last));
      hit = _mm256_or_si256(hit, _mm256_and_si256(pair, last));
    }
    for (const std::uint8_t letter : single_letters_) {
      hit = _mm256_or_si256(hit, equal(first, letter));
    }
    // Escapes, each flagged `before` bytes ahead of itself.
    __m256i escapes = _mm256_setzero_si256();
    if (escape_i_ || escape_k_) {
      const __m256i lead = folded(s + p + before);
      const __m256i trail = folded(s + p + before + 1);
      if (escape_i_) {
        escapes = _mm256_and_si256(equal(lead, 0xC4 | kFold), equal(trail, 0xB0 | kFold));
      }
      if (escape_k_) {
        escapes = _mm256_or_si256(
            escapes, _mm256_and_si256(equal(lead, 0xE2 | kFold), equal(trail, 0x84 | kFold)));
      }
    }
    const auto hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
    const auto escape_hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(escapes));
    for (std::uint32_t any = hits | escape_hits; any != 0 && found_ != all_; any &= any - 1) {
      const int bit = std::countr_zero(any);
      const std::size_t position = p + static_cast<std::size_t>(bit);
      // Positions the automaton has passed were looked at by it; an escape
      // it has not reached is read from where it stands.
      if ((escape_hits >> bit & 1) != 0 && position + before >= at) {
        at = run(s, std::max(at, position), n, position + before + 1);
      } else if ((hits >> bit & 1) != 0 && position >= at) {
        at = run(s, position, n, position + 1);
      }
    }
  }
  // Where the filter would read past the end, the automaton looks itself.
  if (found_ != all_) {
    run(s, std::max(at, p), n, n);
  }
}
#endif

void KeywordScanner::feed(std::string_view piece) {
  if (found_ == all_) {
    return;
  }
#ifdef QUILLMERE_KEYWORDS_AVX2
  if (has_avx2()) {
    feed_filtered(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    return;
  }
#endif
  feed_bytewise(piece);
}

}  // namespace common

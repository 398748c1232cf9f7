#include "pci_redactor/scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QM_SCAN_AVX2 1
#define QM_TARGET_AVX2 __attribute__((target("avx2")))
#endif

#include "common/ascii.hpp"

namespace pci_redactor {
namespace {

using common::ascii_lower;
using common::is_ascii_digit;
using common::is_ascii_upper;


// The zero of every run of ten decimal digits in Unicode 15.0 (general
// category Nd). The matcher's tables are Unicode 14, which lacks the last
// two scripts added here (Kawi, Nag Mundari); a surplus only costs a
// pattern call that fails.
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,
    0x0BE6,  0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,
    0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,
    0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
    0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0,
    0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6,
    0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// Every non-ASCII decimal digit is encoded with a lead byte of at least 0xD9
// (U+0660 is D9 A0), so text in Latin, Greek or Cyrillic letters, with its
// combining marks, never reaches the slower decoding path.
constexpr unsigned char kFirstDigitLeadByte = 0xD9;

// Lead byte of U+017F LATIN SMALL LETTER LONG S (C5 BF), which case-folds to s.
constexpr unsigned char kLongSLead = 0xC5;
constexpr unsigned char kLongSTrail = 0xBF;

// The ASCII characters of White_Space: tab, line feed, vertical tab, form
// feed, carriage return and space.
constexpr bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

// Only ASCII word characters are ruled out before a candidate: a non-ASCII
// character before it may or may not be a word character, so the pattern's
// own look-behind decides there.
constexpr std::array<bool, 256> kAsciiWord = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    table[b] = is_ascii_digit(b) || is_ascii_upper(b) || (b >= 'a' && b <= 'z') || b == '_';
  }
  return table;
}();

// The code point of the well-formed sequence at `at`; U+FFFF (no digit) for a
// malformed one, which the matcher cannot match either.
char32_t decode_at(const unsigned char* s, std::size_t n, std::size_t at) {
  const unsigned char lead = s[at];
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0xFFFF;
  }
  if (n - at < length) {
    return 0xFFFF;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((s[at + i] & 0xC0) != 0x80) {
      return 0xFFFF;
    }
    value = (value << 6) | (s[at + i] & 0x3F);
  }
  return value;
}

struct DigitStart {
  static bool interesting(unsigned char c) { return is_ascii_digit(c) || c >= kFirstDigitLeadByte; }
  static bool confirm(const unsigned char* s, std::size_t n, std::size_t at) {
    if (s[at] >= 0x80) {
      return is_decimal_digit(decode_at(s, n, at));
    }
    // Both passes begin with four digits, an optional separator (required
    // by the Aadhaar pattern) and four more digits: the grouped card form and
    // the Aadhaar form say so, and a run of 11 to 19 digits has eight digits
    // in front. Only ASCII bytes are judged here; at the first non-ASCII one,
    // which may be a digit or a space of another script, the pattern decides.
    std::size_t next = at + 1;
    // Whether `count` ASCII digits follow; nothing (undecided) at a non-ASCII
    // byte.
    const auto digits = [&](std::size_t count) -> std::optional<bool> {
      for (std::size_t i = 0; i < count; ++i, ++next) {
        if (next >= n) {
          return false;
        }
        if (s[next] >= 0x80) {
          return std::nullopt;
        }
        if (!is_ascii_digit(s[next])) {
          return false;
        }
      }
      return true;
    };
    if (const auto first = digits(3); !first || !*first) {
      return !first.has_value();
    }
    if (next >= n) {
      return false;
    }
    if (s[next] >= 0x80) {
      return true;
    }
    if (s[next] == '-' || is_ascii_space(s[next])) {
      ++next;
    }
    const auto second = digits(4);
    return !second.has_value() || *second;
  }
#if defined(__SSE2__)
  static __m128i interesting(__m128i v, __m128i next);
#endif
};

struct KeywordStart {
  static bool interesting(unsigned char c) {
    const unsigned char lower = ascii_lower(c);
    return lower == 'c' || lower == 'p' || lower == 's' || c == kLongSLead;
  }
  // The second letter of "cvv"/"cvc", "pin" and "security code" has no case
  // partner outside ASCII, so an ASCII byte there must be that letter.
  static bool confirm(const unsigned char* s, std::size_t n, std::size_t at) {
    std::size_t next = at + 1;
    unsigned char expected = 'e';
    if (s[at] == kLongSLead) {
      if (next >= n || s[next] != kLongSTrail) {
        return false;
      }
      ++next;
    } else if (ascii_lower(s[at]) == 'c') {
      expected = 'v';
    } else if (ascii_lower(s[at]) == 'p') {
      expected = 'i';
    }
    if (next >= n) {
      return false;
    }
    return s[next] >= 0x80 || ascii_lower(s[next]) == expected;
  }
#if defined(__SSE2__)
  static __m128i interesting(__m128i v, __m128i next);
#endif
};

struct PanStart {
  static bool interesting(unsigned char c) { return is_ascii_upper(c); }
  static bool confirm(const unsigned char* s, std::size_t n, std::size_t at) {
    constexpr std::size_t kLength = 10;
    if (n - at < kLength) {
      return false;
    }
    for (std::size_t i = 0; i < kLength; ++i) {
      const unsigned char c = s[at + i];
      if (i >= 5 && i < 9 ? !is_ascii_digit(c) : !is_ascii_upper(c)) {
        return false;
      }
    }
    return true;
  }
#if defined(__SSE2__)
  static __m128i interesting(__m128i v, __m128i next);
#endif
};

#if defined(__SSE2__)
__m128i splat(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }

// Bytes in [low, high], compared as unsigned.
__m128i in_range(__m128i v, unsigned char low, unsigned char high) {
  const __m128i shifted = _mm_sub_epi8(v, splat(low));
  return _mm_cmpeq_epi8(_mm_min_epu8(shifted, splat(static_cast<unsigned char>(high - low))),
                        shifted);
}

__m128i ascii_word(__m128i v) {
  const __m128i letter = in_range(_mm_or_si128(v, splat(0x20)), 'a', 'z');
  return _mm_or_si128(_mm_or_si128(letter, in_range(v, '0', '9')),
                      _mm_cmpeq_epi8(v, splat('_')));
}

// An ASCII digit followed by another digit, or by a byte of a non-ASCII
// character; or the lead byte of a non-ASCII character that may be a digit:
// D9 to DF (Arabic-Indic, NKo), E0 A5 to E0 BC (the scripts of India, Thai,
// Lao, Tibetan), E1 81 to E1 B1 (Myanmar to Ol Chiki), EA (U+A620..U+AAFF),
// EF (fullwidth) and F0 (beyond the BMP). Devanagari letters (E0 A4),
// Vietnamese letters (E1 BA, E1 BB), Chinese and Japanese are passed over.
[[gnu::always_inline]] inline __m128i DigitStart::interesting(__m128i v, __m128i next) {
  const __m128i digit = in_range(v, '0', '9');
  const __m128i next_high = _mm_cmplt_epi8(next, _mm_setzero_si128());
  const __m128i ascii = _mm_and_si128(digit, _mm_or_si128(in_range(next, '0', '9'), next_high));
  const __m128i indic =
      _mm_and_si128(_mm_cmpeq_epi8(v, splat(0xE0)), in_range(next, 0xA5, 0xBC));
  const __m128i southeast =
      _mm_and_si128(_mm_cmpeq_epi8(v, splat(0xE1)), in_range(next, 0x81, 0xB1));
  const __m128i others = _mm_or_si128(
      _mm_or_si128(in_range(v, kFirstDigitLeadByte, 0xDF), _mm_cmpeq_epi8(v, splat(0xEA))),
      _mm_or_si128(_mm_cmpeq_epi8(v, splat(0xEF)), _mm_cmpeq_epi8(v, splat(0xF0))));
  return _mm_or_si128(_mm_or_si128(ascii, others), _mm_or_si128(indic, southeast));
}

// The keyword's first letter followed by its second, or by a non-ASCII byte,
// which the scalar check looks at.
[[gnu::always_inline]] inline __m128i KeywordStart::interesting(__m128i v, __m128i next) {
  const __m128i lower = _mm_or_si128(v, splat(0x20));
  const __m128i next_lower = _mm_or_si128(next, splat(0x20));
  const __m128i next_high = _mm_cmplt_epi8(next, _mm_setzero_si128());
  const auto pair = [&](unsigned char first, unsigned char second) {
    return _mm_and_si128(_mm_cmpeq_epi8(lower, splat(first)),
                         _mm_or_si128(_mm_cmpeq_epi8(next_lower, splat(second)), next_high));
  };
  return _mm_or_si128(_mm_or_si128(pair('c', 'v'), pair('p', 'i')),
                      _mm_or_si128(pair('s', 'e'), _mm_cmpeq_epi8(v, splat(kLongSLead))));
}

[[gnu::always_inline]] inline __m128i PanStart::interesting(__m128i v, __m128i next) {
  return _mm_and_si128(in_range(v, 'A', 'Z'), in_range(next, 'A', 'Z'));
}
#endif

// The three passes at once, the loads and the look-behind test shared.
struct AnyStart {
  static bool interesting(unsigned char c) {
    return DigitStart::interesting(c) || KeywordStart::interesting(c) ||
           PanStart::interesting(c);
  }
  static bool confirm(const unsigned char* s, std::size_t n, std::size_t at) {
    const unsigned char c = s[at];
    return (DigitStart::interesting(c) && DigitStart::confirm(s, n, at)) ||
           (KeywordStart::interesting(c) && KeywordStart::confirm(s, n, at)) ||
           (PanStart::interesting(c) && PanStart::confirm(s, n, at));
  }
#if defined(__SSE2__)
  static __m128i interesting(__m128i v, __m128i next) {
    return _mm_or_si128(_mm_or_si128(DigitStart::interesting(v, next),
                                     KeywordStart::interesting(v, next)),
                        PanStart::interesting(v, next));
  }
#endif
};

#if defined(QM_SCAN_AVX2)
// The filters thirty-two positions at a time where the processor has AVX2,
// by table lookups on the two halves of each byte (the "shufti" technique of
// Hyperscan): a class of bytes whose high halves form one set and low halves
// another is one bit of two 16-entry tables. Classes are tested on the byte
// at a position and on the byte after it; every class is at least as wide as
// the character it stands for, and what passes is checked in full.
namespace avx2 {

struct NibbleTables {
  std::array<unsigned char, 16> high{};
  std::array<unsigned char, 16> low{};
};

// Bit `bit` of the tables for the bytes whose high half is in `highs` and
// low half in `lows` (bit i of each set: half-byte i).
constexpr void add_class(NibbleTables& tables, int bit, std::uint16_t highs, std::uint16_t lows) {
  for (int i = 0; i < 16; ++i) {
    if ((highs >> i) & 1) {
      tables.high[static_cast<std::size_t>(i)] |= static_cast<unsigned char>(1 << bit);
    }
    if ((lows >> i) & 1) {
      tables.low[static_cast<std::size_t>(i)] |= static_cast<unsigned char>(1 << bit);
    }
  }
}

constexpr std::uint16_t halves(int from, int to) {
  std::uint16_t set = 0;
  for (int i = from; i <= to; ++i) {
    set = static_cast<std::uint16_t>(set | (1 << i));
  }
  return set;
}
constexpr std::uint16_t half(int i) { return halves(i, i); }
constexpr std::uint16_t kAnyHalf = halves(0, 15);

// ASCII starts, bits 0 to 3 of the byte at a position; bits 0 to 2 also pass
// when the byte after it is not ASCII (the scalar check decides there).
constexpr int kDigitBit = 0;     // 0-9, then 0-9
constexpr int kCBit = 1;         // c or C, then v or V
constexpr int kPOrSBit = 2;      // p, P, s or S, then i, I, e or E
constexpr int kCapitalBit = 3;   // 0x40-0x5F twice (the capitals and a few more)
constexpr unsigned char kNonAsciiNextBits = 0x07;
constexpr NibbleTables kAsciiHere = [] {
  NibbleTables t;
  add_class(t, kDigitBit, half(3), halves(0, 9));
  add_class(t, kCBit, half(4) | half(6), half(3));
  add_class(t, kPOrSBit, half(5) | half(7), half(0) | half(3));
  add_class(t, kCapitalBit, half(4) | half(5), kAnyHalf);
  return t;
}();
constexpr NibbleTables kAsciiNext = [] {
  NibbleTables t;
  add_class(t, kDigitBit, half(3), halves(0, 9));
  add_class(t, kCBit, half(5) | half(7), half(6));
  add_class(t, kPOrSBit, half(4) | half(6), half(5) | half(9));
  add_class(t, kCapitalBit, half(4) | half(5), kAnyHalf);
  return t;
}();

// Lead bytes of the non-ASCII digits (and of the long s), with the byte
// after them: E0 then A5-BC (so that most of Devanagari, E0 A4, is passed
// over), E1 then 80-B1, and C0, C5, F0, F5, D9-DF, EA or EF then any
// non-ASCII byte.
constexpr NibbleTables kLeadHere = [] {
  NibbleTables t;
  add_class(t, 0, half(0xE), half(0));
  add_class(t, 1, half(0xE), half(0));
  add_class(t, 2, half(0xE), half(1));
  add_class(t, 3, half(0xE), half(1));
  add_class(t, 4, half(0xC) | half(0xF), half(0) | half(5));
  add_class(t, 5, half(0xD), halves(9, 15));
  add_class(t, 6, half(0xE), half(0xA) | half(0xF));
  return t;
}();
constexpr NibbleTables kLeadNext = [] {
  NibbleTables t;
  add_class(t, 0, half(0xA), halves(5, 15));
  add_class(t, 1, half(0xB), halves(0, 12));
  add_class(t, 2, halves(0x8, 0xA), kAnyHalf);
  add_class(t, 3, half(0xB), half(0) | half(1));
  for (int bit = 4; bit <= 6; ++bit) {
    add_class(t, bit, halves(0x8, 0xF), kAnyHalf);
  }
  return t;
}();
constexpr int kLongSBit = 4;
constexpr unsigned char kAllLeadBits = 0x7F;

// ASCII word characters: 0-9, A-Z and a-z as two pairs of rows, and _.
constexpr NibbleTables kWord = [] {
  NibbleTables t;
  add_class(t, 0, half(3), halves(0, 9));
  add_class(t, 1, half(4) | half(6), halves(1, 15));
  add_class(t, 2, half(5) | half(7), halves(0, 10));
  add_class(t, 3, half(5), half(15));
  return t;
}();

QM_TARGET_AVX2 inline __m256i splat(unsigned char c) {
  return _mm256_set1_epi8(static_cast<char>(c));
}

QM_TARGET_AVX2 inline __m256i load(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

struct Tables {
  __m256i high;
  __m256i low;
};

QM_TARGET_AVX2 inline Tables load(const NibbleTables& t) {
  return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high.data()))),
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low.data())))};
}

// A byte's halves, each in the low half of its lane byte.
struct Halves {
  __m256i high;
  __m256i low;
};

QM_TARGET_AVX2 inline Halves split(__m256i v) {
  const __m256i low_mask = splat(0x0F);
  return {_mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask), _mm256_and_si256(v, low_mask)};
}

QM_TARGET_AVX2 inline __m256i classify(const Halves& h, const Tables& t) {
  return _mm256_and_si256(_mm256_shuffle_epi8(t.high, h.high), _mm256_shuffle_epi8(t.low, h.low));
}

// Which classes of kAsciiHere and kLeadHere a finder takes.
template <typename Start>
struct Select;
template <>
struct Select<DigitStart> {
  static constexpr unsigned char kAscii = 1 << kDigitBit;
  static constexpr unsigned char kLead = kAllLeadBits;
};
template <>
struct Select<KeywordStart> {
  static constexpr unsigned char kAscii = (1 << kCBit) | (1 << kPOrSBit);
  static constexpr unsigned char kLead = 1 << kLongSBit;
};
template <>
struct Select<PanStart> {
  static constexpr unsigned char kAscii = 1 << kCapitalBit;
  static constexpr unsigned char kLead = 0;
};
template <>
struct Select<AnyStart> {
  static constexpr unsigned char kAscii = 0x0F;
  static constexpr unsigned char kLead = kAllLeadBits;
};

// The positions among the 32 from `p` that pass the filter, one bit each;
// reads the byte before `p` and the 32 after it.
template <typename Start>
QM_TARGET_AVX2 inline std::uint32_t filter(const unsigned char* p) {
  using Selected = Select<Start>;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i next = load(p + 1);
  const Halves here = split(load(p));
  const Halves after = split(next);
  const __m256i next_not_ascii =
      _mm256_and_si256(_mm256_cmpgt_epi8(zero, next), splat(kNonAsciiNextBits));
  __m256i found =
      _mm256_and_si256(classify(here, load(kAsciiHere)),
                       _mm256_or_si256(classify(after, load(kAsciiNext)), next_not_ascii));
  if constexpr (Selected::kAscii != 0x0F) {
    found = _mm256_and_si256(found, splat(Selected::kAscii));
  }
  if constexpr (Selected::kLead != 0) {
    __m256i lead =
        _mm256_and_si256(classify(here, load(kLeadHere)), classify(after, load(kLeadNext)));
    if constexpr (Selected::kLead != kAllLeadBits) {
      lead = _mm256_and_si256(lead, splat(Selected::kLead));
    }
    found = _mm256_or_si256(found, lead);
  }
  const __m256i no_word_before = _mm256_cmpeq_epi8(classify(split(load(p - 1)), load(kWord)), zero);
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_andnot_si256(_mm256_cmpeq_epi8(found, zero), no_word_before)));
}

// The first candidate at or after `at` (which is at least 1), or kNoCandidate.
// The last stretch of fewer than 33 bytes is filtered from a copy padded
// with zeros, which no filter takes for a byte that a candidate needs: the
// scalar test, on the text itself, has the last word.
template <typename Start>
QM_TARGET_AVX2 std::size_t find(const unsigned char* s, std::size_t n, std::size_t at) {
  constexpr std::size_t kBlock = 32;
  const auto first_confirmed = [&](std::uint32_t mask, std::size_t base) {
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t position = base + static_cast<std::size_t>(__builtin_ctz(mask));
      if (Start::interesting(s[position]) && Start::confirm(s, n, position)) {
        return position;
      }
    }
    return kNoCandidate;
  };
  for (; at + kBlock + 1 <= n; at += kBlock) {
    const std::size_t found = first_confirmed(filter<Start>(s + at), at);
    if (found != kNoCandidate) {
      return found;
    }
  }
  if (at >= n) {
    return kNoCandidate;
  }
  alignas(32) unsigned char padded[2 * kBlock + 1] = {};
  padded[0] = s[at - 1];
  std::memcpy(padded + 1, s + at, n - at);
  const std::uint32_t in_text =
      static_cast<std::uint32_t>((std::uint64_t{1} << (n - at)) - 1);
  return first_confirmed(filter<Start>(padded + 1) & in_text, at);
}

// kCutAfter as four classes: 21-2C, 2E, 2F; 3B, 3C, 3E, 3F; 40 and 60;
// 5B-5E and 7B-7E.
constexpr NibbleTables kCut = [] {
  NibbleTables t;
  add_class(t, 0, half(2), halves(1, 12) | half(14) | half(15));
  add_class(t, 1, half(3), half(11) | half(12) | half(14) | half(15));
  add_class(t, 2, half(4) | half(6), half(0));
  add_class(t, 3, half(5) | half(7), halves(11, 14));
  return t;
}();

QM_TARGET_AVX2 inline std::uint32_t cut_bytes(const unsigned char* p) {
  const __m256i classes = classify(split(load(p)), load(kCut));
  return ~static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, _mm256_setzero_si256())));
}

QM_TARGET_AVX2 std::size_t find_cut(const unsigned char* s, std::size_t n, std::size_t at) {
  constexpr std::size_t kBlock = 32;
  for (; at + kBlock <= n; at += kBlock) {
    if (const std::uint32_t mask = cut_bytes(s + at); mask != 0) {
      return at + static_cast<std::size_t>(__builtin_ctz(mask)) + 1;
    }
  }
  if (at >= n) {
    return std::string_view::npos;
  }
  alignas(32) unsigned char padded[kBlock] = {};
  std::memcpy(padded, s + at, n - at);
  const std::uint32_t mask = cut_bytes(padded);
  return mask != 0 ? at + static_cast<std::size_t>(__builtin_ctz(mask)) + 1
                   : std::string_view::npos;
}

QM_TARGET_AVX2 std::size_t last_cut(const unsigned char* s, std::size_t from, std::size_t to) {
  constexpr std::size_t kBlock = 32;
  for (; to >= from + kBlock; to -= kBlock) {
    if (const std::uint32_t mask = cut_bytes(s + to - kBlock); mask != 0) {
      return to - static_cast<std::size_t>(__builtin_clz(mask));
    }
  }
  if (to == from) {
    return from;
  }
  alignas(32) unsigned char padded[kBlock] = {};
  const std::size_t left = to - from;
  std::memcpy(padded + kBlock - left, s + from, left);
  const std::uint32_t mask = cut_bytes(padded);
  return mask != 0 ? to - static_cast<std::size_t>(__builtin_clz(mask)) : from;
}

bool available() {
  static const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has_avx2;
}

}  // namespace avx2
#endif

template <typename Start>
bool is_candidate(const unsigned char* s, std::size_t n, std::size_t at) {
  return Start::interesting(s[at]) && (at == 0 || !kAsciiWord[s[at - 1]]) &&
         Start::confirm(s, n, at);
}

template <typename Start>
std::size_t find_candidate(std::string_view text, std::size_t from, bool vector = true) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t at = from;
  if (at == 0 && n > 0) {
    if (is_candidate<Start>(s, n, 0)) {
      return 0;
    }
    at = 1;
  }
#if defined(QM_SCAN_AVX2)
  if (vector && avx2::available()) {
    return avx2::find<Start>(s, n, at);
  }
#endif
#if defined(__SSE2__)
  // Sixteen positions at a time: the byte itself (and for some passes the
  // one after it) against the pass's first characters, the byte before it
  // against the ASCII word characters. What passes is checked in full below.
  constexpr std::size_t kBlock = 16;
  while (vector && at + kBlock + 1 <= n) {
    const __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at - 1));
    const __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_andnot_si128(ascii_word(previous), Start::interesting(current, next))));
    while (mask != 0) {
      const std::size_t position = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (Start::confirm(s, n, position)) {
        return position;
      }
      mask &= mask - 1;
    }
    at += kBlock;
  }
#endif
  for (; at < n; ++at) {
    if (is_candidate<Start>(s, n, at)) {
      return at;
    }
  }
  return kNoCandidate;
}

}  // namespace

std::size_t find_digit_candidate(std::string_view text, std::size_t from) {
  return find_candidate<DigitStart>(text, from);
}

std::size_t find_keyword_candidate(std::string_view text, std::size_t from) {
  return find_candidate<KeywordStart>(text, from);
}

std::size_t find_pan_candidate(std::string_view text, std::size_t from) {
  return find_candidate<PanStart>(text, from);
}

std::size_t find_any_candidate(std::string_view text, std::size_t from) {
  return find_candidate<AnyStart>(text, from);
}

std::size_t find_plain_cut(std::string_view text, std::size_t from) {
#if defined(QM_SCAN_AVX2)
  if (avx2::available()) {
    return avx2::find_cut(reinterpret_cast<const unsigned char*>(text.data()), text.size(), from);
  }
#endif
  return bytewise::find_plain_cut(text, from);
}

std::size_t last_plain_cut(std::string_view text, std::size_t from, std::size_t to) {
#if defined(QM_SCAN_AVX2)
  if (avx2::available()) {
    return avx2::last_cut(reinterpret_cast<const unsigned char*>(text.data()), from, to);
  }
#endif
  return bytewise::last_plain_cut(text, from, to);
}

namespace bytewise {

std::size_t find_digit_candidate(std::string_view text, std::size_t from) {
  return find_candidate<DigitStart>(text, from, false);
}

std::size_t find_keyword_candidate(std::string_view text, std::size_t from) {
  return find_candidate<KeywordStart>(text, from, false);
}

std::size_t find_pan_candidate(std::string_view text, std::size_t from) {
  return find_candidate<PanStart>(text, from, false);
}

std::size_t find_any_candidate(std::string_view text, std::size_t from) {
  return find_candidate<AnyStart>(text, from, false);
}

std::size_t find_plain_cut(std::string_view text, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = from; at < text.size(); ++at) {
    if (kCutAfter[s[at]]) {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t last_plain_cut(std::string_view text, std::size_t from, std::size_t to) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (to > from && !kCutAfter[s[to - 1]]) {
    --to;
  }
  return to;
}

}  // namespace bytewise

bool is_decimal_digit(char32_t code_point) {
  const auto* after = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), code_point);
  return after != std::begin(kDigitZeros) && code_point - *(after - 1) < 10;
}

}  // namespace pci_redactor

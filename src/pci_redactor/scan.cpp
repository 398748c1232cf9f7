#include "pci_redactor/scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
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

template <typename Start>
bool is_candidate(const unsigned char* s, std::size_t n, std::size_t at) {
  return Start::interesting(s[at]) && (at == 0 || !kAsciiWord[s[at - 1]]) &&
         Start::confirm(s, n, at);
}

template <typename Start>
std::size_t find_candidate(std::string_view text, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t at = from;
  if (at == 0 && n > 0) {
    if (is_candidate<Start>(s, n, 0)) {
      return 0;
    }
    at = 1;
  }
#if defined(__SSE2__)
  // Sixteen positions at a time: the byte itself (and for some passes the
  // one after it) against the pass's first characters, the byte before it
  // against the ASCII word characters. What passes is checked in full below.
  constexpr std::size_t kBlock = 16;
  while (at + kBlock + 1 <= n) {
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

bool is_decimal_digit(char32_t code_point) {
  const auto* after = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), code_point);
  return after != std::begin(kDigitZeros) && code_point - *(after - 1) < 10;
}

}  // namespace pci_redactor

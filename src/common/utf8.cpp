#include "common/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace common {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The number of leading ASCII bytes in an 8-byte word loaded from memory,
// given the word's high bits (at least one set).
int ascii_prefix_length(std::uint64_t high_bits) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(high_bits) / 8;
  } else {
    return std::countl_zero(high_bits) / 8;
  }
}

}  // namespace

std::size_t valid_utf8_prefix_scalar(std::string_view bytes) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* const end = p + bytes.size();
  const auto bad = [&] { return static_cast<std::size_t>(p - begin); };
  while (p < end) {
    // Inputs are mostly ASCII (transcripts, logs): skip 16 bytes at a time
    // while no byte has its high bit set, then jump straight to the first
    // byte that has it, so that text with an accented letter every few words
    // is not walked byte by byte.
    while (end - p >= 16) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if (((a | b) & kHighBits) != 0) {
        if ((a & kHighBits) == 0) {
          p += 8;
          a = b;
        }
        p += ascii_prefix_length(a & kHighBits);
        break;
      }
      p += 16;
    }
    if (p == end) {
      break;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) {
        low = 0xA0;  // overlong
      } else if (c == 0xED) {
        high = 0x9F;  // surrogates
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) {
        low = 0x90;  // overlong
      } else if (c == 0xF4) {
        high = 0x8F;  // above U+10FFFF
      }
    } else {
      return bad();
    }
    if (static_cast<std::size_t>(end - p) < 2 || p[1] < low || p[1] > high) {
      return bad();
    }
    for (std::size_t i = 2; i < length; ++i) {
      if (static_cast<std::size_t>(end - p) <= i || (p[i] & 0xC0) != 0x80) {
        return bad();
      }
    }
    p += length;
  }
  return bytes.size();
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLMERE_UTF8_AVX2 1
#define QUILLMERE_TARGET_AVX2 __attribute__((target("avx2")))

// Keiser and Lemire's validation by table lookups ("Validating UTF-8 In Less
// Than One Instruction Per Byte", 2021), 32 bytes at a time. Each byte is
// classified by the high and low nibbles of the byte before it and the high
// nibble of itself; the three tables give a bit per kind of error, and an
// error is present where all three agree. Continuations required by 3- and
// 4-byte leads two or three bytes back are checked separately.
namespace avx2 {

constexpr char kTooShort = 1 << 0;   // lead or ASCII, then a lead or ASCII where a continuation is due
constexpr char kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr char kOverlong3 = 1 << 2;  // E0 80..9F
constexpr char kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr char kSurrogate = 1 << 4;  // ED A0..BF
constexpr char kOverlong2 = 1 << 5;  // C0, C1
constexpr char kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr char kOverlong4 = 1 << 6;     // F0 80..8F
constexpr char kTwoContinuations = static_cast<char>(1 << 7);
constexpr char kCarry = kTooShort | kTooLong | kTwoContinuations;

QUILLMERE_TARGET_AVX2 inline __m256i table(char b0, char b1, char b2, char b3, char b4, char b5,
                                           char b6, char b7, char b8, char b9, char b10,
                                           char b11, char b12, char b13, char b14, char b15) {
  return _mm256_broadcastsi128_si256(
      _mm_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15));
}

QUILLMERE_TARGET_AVX2 inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The block shifted by `N` bytes, the last bytes of `previous` shifted in.
template <int N>
QUILLMERE_TARGET_AVX2 inline __m256i previous_bytes(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

QUILLMERE_TARGET_AVX2 inline __m256i block_errors(__m256i input, __m256i previous) {
  const __m256i prev1 = previous_bytes<1>(input, previous);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
            kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(prev1));
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
            kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr char kCont1000 =
      kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr char kCont1001 = kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge;
  constexpr char kCont101 = kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooShort, kCont1000, kCont1001, kCont101, kCont101, kTooShort, kTooShort, kTooShort,
            kTooShort),
      high_nibbles(input));
  const __m256i special =
      _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);

  // A lead of three (four) bytes two (three) bytes back requires a
  // continuation here; the tables have already flagged continuations that
  // nothing required (kTwoContinuations), so both must agree.
  const __m256i third = _mm256_subs_epu8(previous_bytes<2>(input, previous),
                                         _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(previous_bytes<3>(input, previous),
                                          _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i required = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                            _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(required, special);
}

QUILLMERE_TARGET_AVX2 bool is_valid(std::string_view bytes) noexcept {
  const auto* p = bytes.data();
  const auto* const end = p + bytes.size();
  // Lead bytes in the last three positions that their block cannot complete.
  const __m256i incomplete_limit = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
      static_cast<char>(0xC0 - 1));
  __m256i errors = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();
  __m256i previous_incomplete = _mm256_setzero_si256();
  for (; end - p >= 32; p += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(input) == 0) {
      errors = _mm256_or_si256(errors, previous_incomplete);
      previous_incomplete = _mm256_setzero_si256();
    } else {
      errors = _mm256_or_si256(errors, block_errors(input, previous));
      previous_incomplete = _mm256_subs_epu8(input, incomplete_limit);
    }
    previous = input;
  }
  // The rest, padded with NUL: a sequence cut short by the end of the text is
  // then followed by ASCII and caught like any other. With nothing left, the
  // all-NUL block still checks the end of the last whole block.
  alignas(32) char tail[32] = {};
  std::memcpy(tail, p, static_cast<std::size_t>(end - p));
  const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
  errors = _mm256_or_si256(errors, block_errors(input, previous));
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace avx2
#endif

}  // namespace

bool is_valid_utf8_vector(std::string_view bytes) noexcept {
#ifdef QUILLMERE_UTF8_AVX2
  static const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (has_avx2) {
    return avx2::is_valid(bytes);
  }
#endif
  return valid_utf8_prefix_scalar(bytes) == bytes.size();
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  // Arguments and short texts are not worth the dispatch.
  if (bytes.size() >= 64) {
    return is_valid_utf8_vector(bytes);
  }
  return valid_utf8_prefix_scalar(bytes) == bytes.size();
}

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  // Valid text, by far the common case, is confirmed at the vector speed;
  // only a failing text is walked again to find where.
  if (bytes.size() >= 64 && is_valid_utf8_vector(bytes)) {
    return bytes.size();
  }
  return valid_utf8_prefix_scalar(bytes);
}

std::size_t complete_utf8_prefix(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  // A sequence is at most four bytes: only a lead byte among the last three
  // can still be waiting for continuation bytes.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) {
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

}  // namespace common

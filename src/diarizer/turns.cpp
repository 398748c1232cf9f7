#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/layout.hpp"
#include "diarizer/diarizer.hpp"
#include "diarizer/turns.hpp"
#include "audio/wav_reader.hpp"

namespace diarizer {
namespace {

constexpr float kChangeThreshold = 0.28F;
// Jumps between low pitches are measured against this floor, so that a few
// stray crossings in a quiet window do not count as a new speaker.
constexpr float kPitchFloorHz = 10.0F;

constexpr std::string_view kTitle =
    "\xF0\x9F\x8E\x99\xEF\xB8\x8F MULTI-SPEAKER DIARIZATION TIMELINE\n";
constexpr std::string_view kRule = common::kRuleLine;

// Sign changes between neighbours inside the window. Zero counts as
// non-negative; a NaN is neither, so it changes sign with nothing. Written
// without branches and counted in 32-bit blocks so that it vectorises.
std::uint64_t count_crossings(const float* x, std::size_t length) {
  constexpr std::size_t kBlock = std::size_t{1} << 30;
  std::uint64_t total = 0;
  for (std::size_t start = 1; start < length; start += kBlock) {
    const std::size_t stop = std::min(length, start + kBlock);
    std::uint32_t crossings = 0;
    for (std::size_t i = start; i < stop; ++i) {
      const float before = x[i - 1];
      const float here = x[i];
      const bool up = (here >= 0.0F) & (before < 0.0F);
      const bool down = (here < 0.0F) & (before >= 0.0F);
      crossings += static_cast<std::uint32_t>(up | down);
    }
    total += crossings;
  }
  return total;
}

// A float's square in double precision, which holds it exactly.
inline double square(float x) {
  const auto wide = static_cast<double>(x);
  return wide * wide;
}

// The sum of squares of one window, added in sample order.
double window_energy(const float* x, std::size_t length) {
  double energy = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    energy += square(x[i]);
  }
  return energy;
}

// The energies of kLanes consecutive windows of `length` samples. Each sum is
// still added in its own sample order, bit for bit as window_energy adds it;
// running the windows side by side only lets their additions overlap instead
// of each waiting for the one before.
std::array<double, kLanes> window_energies(const float* x, std::size_t length) {
  std::array<double, kLanes> energy{};
  for (std::size_t i = 0; i < length; ++i) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      energy[lane] += square(x[lane * length + i]);
    }
  }
  return energy;
}

std::string speaker_label(int speaker) {
  return "Speaker " + std::to_string(speaker);
}

void append_padded(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const int length = static_cast<int>(end - digits);
  out.append(static_cast<std::size_t>(std::max(0, width - length)), '0');
  out.append(digits, end);
}

// The float's exact value rounded to `precision` decimals, right-aligned in
// `width` characters.
void append_fixed(std::string& out, float value, int precision, int width) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value,
                                 std::chars_format::fixed, precision)
                       .ptr;
  const int length = static_cast<int>(end - digits);
  out.append(static_cast<std::size_t>(std::max(0, width - length)), ' ');
  out.append(digits, end);
}

WindowLevels measure_window(const float* x, std::size_t length) {
  return {window_energy(x, length), count_crossings(x, length)};
}

// A frame of one channel: its sample.
template <typename Decode>
struct MonoFrame {
  static constexpr std::size_t size() { return Decode::kSize; }
  static float at(const unsigned char* p) { return Decode::at(p); }
};

// A frame of several channels, mixed to their mean as mix_frame does.
template <typename Decode>
struct MixedFrame {
  std::size_t channels;
  float divisor;  // `channels` as a float

  std::size_t size() const { return channels * Decode::kSize; }
  float at(const unsigned char* p) const {
    float sum = Decode::at(p);
    for (std::size_t c = 1; c < channels; ++c) {
      sum += Decode::at(p + c * Decode::kSize);
    }
    return sum / divisor;
  }
};

// Side-by-side decoding and measuring of kLanes windows of `window` packed
// frames each. Frames are decoded a block at a time into a small table
// whose rows hold one frame of every window, so that the per-window sums,
// each still added in its own frame order, run in vector lanes and the
// table stays in the first-level cache.
template <typename Frame>
void measure_lanes(const unsigned char* raw, std::size_t window,
                   const Frame& frame, WindowLevels* out) {
  constexpr std::size_t kBlock = 128;
  alignas(32) float rows[kBlock + 1][kLanes];
  alignas(32) double energy[kLanes] = {};
  std::uint32_t crossings[kLanes] = {};
  const std::size_t size = frame.size();
  for (std::size_t first = 0; first < window; first += kBlock) {
    const std::size_t count = std::min(kBlock, window - first);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const unsigned char* p = raw + (lane * window + first) * size;
      for (std::size_t j = 0; j < count; ++j) {
        rows[j + 1][lane] = frame.at(p + j * size);
      }
    }
    for (std::size_t j = 1; j <= count; ++j) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        energy[lane] += square(rows[j][lane]);
      }
    }
    // Row 0 holds the block before's last samples; the window's first sample
    // has none before it.
    for (std::size_t j = first == 0 ? 2 : 1; j <= count; ++j) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const float before = rows[j - 1][lane];
        const float here = rows[j][lane];
        const bool up = (here >= 0.0F) & (before < 0.0F);
        const bool down = (here < 0.0F) & (before >= 0.0F);
        crossings[lane] += static_cast<std::uint32_t>(up | down);
      }
    }
    std::memcpy(rows[0], rows[count], sizeof rows[0]);
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    out[lane] = {energy[lane], crossings[lane]};
  }
}

#if defined(__SSE2__)

// The integers of `count` packed samples, in order.
template <typename Decode>
void decode_integers(const unsigned char* p, std::size_t count,
                     std::int32_t* out) {
  if constexpr (std::is_same_v<Decode, audio::DecodeInt16> &&
                std::endian::native == std::endian::little) {
    for (std::size_t j = 0; j < count; ++j) {
      std::int16_t value;
      std::memcpy(&value, p + 2 * j, 2);
      out[j] = value;
    }
  } else if constexpr (std::is_same_v<Decode, audio::DecodeInt24>) {
    // Four samples from two 8-byte loads, which reach two bytes past them:
    // only while a sample follows. In each 64-bit half the samples sit in
    // bytes 0-2 and 3-5; shifts move them to the top of its two 32-bit words
    // and the arithmetic shift back down extends the sign.
    const __m128i first_words = _mm_set_epi32(0, -1, 0, -1);
    std::size_t j = 0;
    for (; j + 4 < count; j += 4) {
      const unsigned char* q = p + 3 * j;
      const __m128i bytes = _mm_unpacklo_epi64(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 6)));
      const __m128i words =
          _mm_or_si128(_mm_and_si128(first_words, _mm_slli_epi64(bytes, 8)),
                       _mm_andnot_si128(first_words, _mm_slli_epi64(bytes, 16)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                       _mm_srai_epi32(words, 8));
    }
    for (; j < count; ++j) {
      out[j] = Decode::integer(p + 3 * j);
    }
  } else {
    for (std::size_t j = 0; j < count; ++j) {
      out[j] = Decode::integer(p + j * Decode::kSize);
    }
  }
}

// The measuring of measure_lanes for integer layouts, in SSE2 registers: a
// block of every window is decoded into its own row, four rows at a time are
// turned so that a register holds one sample of four windows, and each
// window's energy then gathers in its own lane, in sample order. The sign of
// the integer is the sign of its float, so crossings are counted on the
// integers. The squares of the unscaled floats are summed in double precision
// and the sum scaled once at the end: the scale is a power of two, and every
// square and partial sum, scaled or not, is a normal double far from
// overflow, so scaling commutes with each rounding and the result is the same
// bit for bit.
template <typename Decode>
[[gnu::always_inline]] inline void measure_lanes_integer(
    const unsigned char* raw, std::size_t window, WindowLevels* out) {
  static_assert(kLanes == 8);
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kGroups = kLanes / 4;
  alignas(16) std::int32_t ints[kLanes][kBlock];
  // Each group's lanes 0-1 and 2-3.
  __m128d energy_low[kGroups];
  __m128d energy_high[kGroups];
  __m128i previous[kGroups];
  std::uint64_t crossings[kLanes] = {};
  for (std::size_t g = 0; g < kGroups; ++g) {
    energy_low[g] = _mm_setzero_pd();
    energy_high[g] = _mm_setzero_pd();
  }
  for (std::size_t first = 0; first < window; first += kBlock) {
    const std::size_t count = std::min(kBlock, window - first);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      decode_integers<Decode>(raw + (lane * window + first) * Decode::kSize,
                              count, ints[lane]);
    }
    if (first == 0) {
      // The window's first sample has none before it to cross.
      for (std::size_t g = 0; g < kGroups; ++g) {
        previous[g] = _mm_set_epi32(ints[4 * g + 3][0], ints[4 * g + 2][0],
                                    ints[4 * g + 1][0], ints[4 * g][0]);
      }
    }
    // A block's counts are at most kBlock each: 32 bits hold them.
    __m128i counted[kGroups];
    const std::size_t whole = count - count % 4;
    for (std::size_t g = 0; g < kGroups; ++g) {
      __m128d sum_low = energy_low[g];
      __m128d sum_high = energy_high[g];
      __m128i before = previous[g];
      __m128i crossed = _mm_setzero_si128();
      const std::int32_t* a = ints[4 * g];
      const std::int32_t* b = ints[4 * g + 1];
      const std::int32_t* c = ints[4 * g + 2];
      const std::int32_t* d = ints[4 * g + 3];
      for (std::size_t j = 0; j < whole; j += 4) {
        const __m128i va = _mm_load_si128(reinterpret_cast<const __m128i*>(a + j));
        const __m128i vb = _mm_load_si128(reinterpret_cast<const __m128i*>(b + j));
        const __m128i vc = _mm_load_si128(reinterpret_cast<const __m128i*>(c + j));
        const __m128i vd = _mm_load_si128(reinterpret_cast<const __m128i*>(d + j));
        const __m128i ab_low = _mm_unpacklo_epi32(va, vb);
        const __m128i cd_low = _mm_unpacklo_epi32(vc, vd);
        const __m128i ab_high = _mm_unpackhi_epi32(va, vb);
        const __m128i cd_high = _mm_unpackhi_epi32(vc, vd);
        const __m128i samples[4] = {
            _mm_unpacklo_epi64(ab_low, cd_low),
            _mm_unpackhi_epi64(ab_low, cd_low),
            _mm_unpacklo_epi64(ab_high, cd_high),
            _mm_unpackhi_epi64(ab_high, cd_high),
        };
        for (const __m128i& here : samples) {
          // All ones where the signs differ.
          crossed = _mm_sub_epi32(
              crossed, _mm_srai_epi32(_mm_xor_si128(here, before), 31));
          before = here;
          const __m128 x = _mm_cvtepi32_ps(here);
          const __m128d low = _mm_cvtps_pd(x);
          const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(x, x));
          sum_low = _mm_add_pd(sum_low, _mm_mul_pd(low, low));
          sum_high = _mm_add_pd(sum_high, _mm_mul_pd(high, high));
        }
      }
      energy_low[g] = sum_low;
      energy_high[g] = sum_high;
      previous[g] = before;
      counted[g] = crossed;
    }
    alignas(16) std::uint32_t block_crossings[kLanes];
    for (std::size_t g = 0; g < kGroups; ++g) {
      _mm_store_si128(reinterpret_cast<__m128i*>(block_crossings + 4 * g),
                      counted[g]);
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      crossings[lane] += block_crossings[lane];
    }
    if (whole == count) {
      continue;
    }
    // Only the window's last block can end inside a group of four: its last
    // samples are added one by one, after all the others.
    alignas(16) double sums[kLanes];
    alignas(16) std::int32_t last[kLanes];
    for (std::size_t g = 0; g < kGroups; ++g) {
      _mm_store_pd(sums + 4 * g, energy_low[g]);
      _mm_store_pd(sums + 4 * g + 2, energy_high[g]);
      _mm_store_si128(reinterpret_cast<__m128i*>(last + 4 * g), previous[g]);
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      for (std::size_t j = whole; j < count; ++j) {
        const std::int32_t here = ints[lane][j];
        crossings[lane] += static_cast<std::uint32_t>(here ^ last[lane]) >> 31;
        last[lane] = here;
        sums[lane] += square(static_cast<float>(here));
      }
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      energy_low[g] = _mm_load_pd(sums + 4 * g);
      energy_high[g] = _mm_load_pd(sums + 4 * g + 2);
      previous[g] = _mm_load_si128(reinterpret_cast<const __m128i*>(last + 4 * g));
    }
  }
  alignas(16) double sums[kLanes];
  for (std::size_t g = 0; g < kGroups; ++g) {
    _mm_store_pd(sums + 4 * g, energy_low[g]);
    _mm_store_pd(sums + 4 * g + 2, energy_high[g]);
  }
  constexpr double kSquareScale = static_cast<double>(Decode::kScale) *
                                  static_cast<double>(Decode::kScale);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    out[lane] = {sums[lane] * kSquareScale, crossings[lane]};
  }
}

// The integers of eight packed samples at `p`, in the lanes of a register.
// Reads only those samples' bytes.
template <typename Decode>
__attribute__((target("avx2"))) inline __m256i decode8(const unsigned char* p) {
  if constexpr (std::is_same_v<Decode, audio::DecodeInt8>) {
    return _mm256_sub_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
        _mm256_set1_epi32(128));
  } else if constexpr (std::is_same_v<Decode, audio::DecodeInt16>) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (std::is_same_v<Decode, audio::DecodeInt24>) {
    // Bytes 0-15 hold the first four samples, bytes 8-23 the last four, from
    // their fifth byte on. Each goes to the top three bytes of its word
    // (-1 clears the lowest), and the arithmetic shift down extends the sign.
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    const __m256i to_top = _mm256_setr_epi8(
        -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
        -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    return _mm256_srai_epi32(_mm256_shuffle_epi8(bytes, to_top), 8);
  } else if constexpr (std::is_same_v<Decode, audio::DecodeInt24In32>) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_srai_epi32(_mm256_slli_epi32(words, 8), 8);
  } else {
    static_assert(std::is_same_v<Decode, audio::DecodeInt32>);
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
}

// The integers of eight packed frames at `p`: of one channel, the samples; of
// two, the sums of their pairs, in frame order.
template <typename Decode, std::size_t kChannels>
__attribute__((target("avx2"))) inline __m256i frames8(const unsigned char* p) {
  if constexpr (kChannels == 1) {
    return decode8<Decode>(p);
  } else {
    static_assert(kChannels == 2);
    // Pairs are added within each half: frames 0, 1, 4, 5 | 2, 3, 6, 7.
    const __m256i sums = _mm256_hadd_epi32(decode8<Decode>(p),
                                           decode8<Decode>(p + 8 * Decode::kSize));
    return _mm256_permute4x64_epi64(sums, 0xD8);
  }
}

// measure_lanes_integer in AVX2 registers, where the processor has them: one
// register holds one frame of all eight windows, so each window's energy
// gathers in its own lane, still in frame order. Eight frames of every
// window are decoded straight into registers and turned by an 8x8
// transposition. The arithmetic is that of measure_lanes_integer, in the
// same order. Stereo frames are mixed on their integers: where the sum of a
// pair is exact as a float (integers of at most 24 bits), halving it gives
// the mean mix_frame gives, scaled by the same power of two, and its sign.
template <typename Decode, std::size_t kChannels = 1>
__attribute__((target("avx2"))) void measure_lanes_integer_avx2(
    const unsigned char* raw, std::size_t window, WindowLevels* out) {
  static_assert(kLanes == 8);
  // Crossings are counted in 32-bit lanes and moved out before they can
  // overflow.
  constexpr std::size_t kSpan = std::size_t{1} << 24;
  const std::size_t whole = window - window % 8;
  std::uint64_t crossings[kLanes] = {};
  // Lanes 0-3 and 4-7.
  __m256d energy_low = _mm256_setzero_pd();
  __m256d energy_high = _mm256_setzero_pd();
  __m256i before = _mm256_setzero_si256();
  for (std::size_t span = 0; span < whole; span += kSpan) {
    const std::size_t stop = std::min(whole, span + kSpan);
    __m256i crossed = _mm256_setzero_si256();
    for (std::size_t j = span; j < stop; j += 8) {
      __m256i r[kLanes];
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        r[lane] = frames8<Decode, kChannels>(
            raw + (lane * window + j) * Decode::kSize * kChannels);
      }
      if (j == 0) {
        // The window's first sample has none before it to cross.
        before = _mm256_setr_epi32(
            _mm256_cvtsi256_si32(r[0]), _mm256_cvtsi256_si32(r[1]),
            _mm256_cvtsi256_si32(r[2]), _mm256_cvtsi256_si32(r[3]),
            _mm256_cvtsi256_si32(r[4]), _mm256_cvtsi256_si32(r[5]),
            _mm256_cvtsi256_si32(r[6]), _mm256_cvtsi256_si32(r[7]));
      }
      __m256i t[kLanes];
      for (std::size_t k = 0; k < kLanes; k += 2) {
        t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
      }
      __m256i u[kLanes];
      for (std::size_t k = 0; k < kLanes; k += 4) {
        u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
        u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
        u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
        u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
      }
      const __m256i samples[8] = {
          _mm256_permute2x128_si256(u[0], u[4], 0x20),
          _mm256_permute2x128_si256(u[1], u[5], 0x20),
          _mm256_permute2x128_si256(u[2], u[6], 0x20),
          _mm256_permute2x128_si256(u[3], u[7], 0x20),
          _mm256_permute2x128_si256(u[0], u[4], 0x31),
          _mm256_permute2x128_si256(u[1], u[5], 0x31),
          _mm256_permute2x128_si256(u[2], u[6], 0x31),
          _mm256_permute2x128_si256(u[3], u[7], 0x31),
      };
      for (const __m256i& here : samples) {
        // All ones where the signs differ.
        crossed = _mm256_sub_epi32(
            crossed, _mm256_srai_epi32(_mm256_xor_si256(here, before), 31));
        before = here;
        __m256 x = _mm256_cvtepi32_ps(here);
        if constexpr (kChannels == 2) {
          x = _mm256_mul_ps(x, _mm256_set1_ps(0.5F));
        }
        const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
        const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
        energy_low = _mm256_add_pd(energy_low, _mm256_mul_pd(low, low));
        energy_high = _mm256_add_pd(energy_high, _mm256_mul_pd(high, high));
      }
    }
    alignas(32) std::uint32_t counted[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counted), crossed);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      crossings[lane] += counted[lane];
    }
  }
  alignas(32) double sums[kLanes];
  alignas(32) std::int32_t last[kLanes];
  _mm256_store_pd(sums, energy_low);
  _mm256_store_pd(sums + 4, energy_high);
  _mm256_store_si256(reinterpret_cast<__m256i*>(last), before);
  // The last samples of each window, fewer than eight, one by one after all
  // the others.
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    for (std::size_t j = whole; j < window; ++j) {
      const unsigned char* p = raw + (lane * window + j) * Decode::kSize * kChannels;
      std::int32_t here = Decode::integer(p);
      if constexpr (kChannels == 2) {
        here += Decode::integer(p + Decode::kSize);
      }
      if (j == 0) {
        last[lane] = here;
      }
      crossings[lane] += static_cast<std::uint32_t>(here ^ last[lane]) >> 31;
      last[lane] = here;
      if constexpr (kChannels == 2) {
        sums[lane] += square(static_cast<float>(here) * 0.5F);
      } else {
        sums[lane] += square(static_cast<float>(here));
      }
    }
  }
  constexpr double kSquareScale = static_cast<double>(Decode::kScale) *
                                  static_cast<double>(Decode::kScale);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    out[lane] = {sums[lane] * kSquareScale, crossings[lane]};
  }
}

bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

#endif

// Frames of one window, decoded a block at a time.
template <typename Frame>
void add_packed_as(const unsigned char* raw, std::size_t count,
                   const Frame& frame, WindowMeter& meter) {
  constexpr std::size_t kBlock = 1024;
  float block[kBlock];
  const std::size_t size = frame.size();
  for (std::size_t first = 0; first < count; first += kBlock) {
    const std::size_t n = std::min(kBlock, count - first);
    const unsigned char* p = raw + first * size;
    for (std::size_t j = 0; j < n; ++j) {
      block[j] = frame.at(p + j * size);
    }
    meter.add(block, n);
  }
}

// Single-channel integer layouts have measuring of their own, on the
// integers.
template <typename Frame>
struct IsMonoInteger : std::false_type {};
template <typename D>
struct IsMonoInteger<MonoFrame<D>> : std::bool_constant<D::kInteger> {
  using Decode = D;
};

// Integer layouts whose pair sums a float holds exactly may mix stereo frames
// on their integers.
template <typename Frame>
struct IsExactPairInteger : std::false_type {};
template <typename D>
struct IsExactPairInteger<MixedFrame<D>>
    : std::bool_constant<D::kInteger && !std::is_same_v<D, audio::DecodeInt32>> {
  using Decode = D;
};

// Calls `f` with the frame reader for `layout`, so that the per-frame work is
// compiled once per sample layout, and once more for mixing. Not for
// Conversion::kNone.
template <typename F>
void with_frames(const FrameLayout& layout, F&& f) {
  audio::with_decoder(layout.conversion, [&](auto decode) {
    using Decode = decltype(decode);
    if (layout.channels == 1) {
      f(MonoFrame<Decode>{});
    } else {
      f(MixedFrame<Decode>{layout.channels,
                           static_cast<float>(layout.channels)});
    }
  });
}

}  // namespace

void WindowMeter::add(const float* x, std::size_t count) {
  if (count == 0) {
    return;
  }
  if (started_) {
    const bool up = (x[0] >= 0.0F) & (last_ < 0.0F);
    const bool down = (x[0] < 0.0F) & (last_ >= 0.0F);
    levels_.crossings += static_cast<std::uint64_t>(up | down);
  }
  double energy = levels_.energy;
  for (std::size_t i = 0; i < count; ++i) {
    energy += square(x[i]);
  }
  levels_.energy = energy;
  levels_.crossings += count_crossings(x, count);
  last_ = x[count - 1];
  started_ = true;
}

void WindowMeter::add_zeros() {
  if (started_ && last_ < 0.0F) {
    ++levels_.crossings;
  }
  // Whatever follows is zero too, and zero after zero crosses nothing.
  last_ = 0.0F;
}

float mix_frame(const float* samples, std::size_t channels) {
  if (channels == 1) {
    return samples[0];
  }
  float sum = samples[0];
  for (std::size_t c = 1; c < channels; ++c) {
    sum += samples[c];
  }
  return sum / static_cast<float>(channels);
}

std::size_t complete_frames(const FrameLayout& layout, unsigned char* raw,
                            std::size_t samples) {
  const std::size_t partial = samples % layout.channels;
  if (partial == 0) {
    return samples / layout.channels;
  }
  // 8-bit samples are stored offset by 128.
  const unsigned char zero = layout.conversion == audio::Conversion::kInt8 ? 0x80 : 0;
  std::fill_n(raw + samples * layout.sample_bytes,
              (layout.channels - partial) * layout.sample_bytes, zero);
  return samples / layout.channels + 1;
}

void measure_windows(const FrameLayout& layout, const unsigned char* raw,
                     std::size_t window, std::size_t count, WindowLevels* out) {
  if (layout.conversion == audio::Conversion::kNone) {
    std::fill(out, out + count, WindowLevels{});
    return;
  }
  with_frames(layout, [&](const auto& frame) {
    using Frame = std::remove_cvref_t<decltype(frame)>;
    const std::size_t stride = window * frame.size();
    std::size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
#if defined(__SSE2__)
      if constexpr (IsMonoInteger<Frame>::value) {
        using Decode = typename IsMonoInteger<Frame>::Decode;
        if (has_avx2()) {
          measure_lanes_integer_avx2<Decode>(raw + k * stride, window, out + k);
        } else {
          measure_lanes_integer<Decode>(raw + k * stride, window, out + k);
        }
        continue;
      }
      if constexpr (IsExactPairInteger<Frame>::value) {
        if (frame.channels == 2 && has_avx2()) {
          measure_lanes_integer_avx2<typename IsExactPairInteger<Frame>::Decode, 2>(
              raw + k * stride, window, out + k);
          continue;
        }
      }
#endif
      measure_lanes(raw + k * stride, window, frame, out + k);
    }
    for (; k < count; ++k) {
      WindowMeter meter;
      add_packed_as(raw + k * stride, window, frame, meter);
      out[k] = meter.levels();
    }
  });
}

void add_packed(const FrameLayout& layout, const unsigned char* raw,
                std::size_t count, WindowMeter& meter) {
  if (layout.conversion == audio::Conversion::kNone) {
    return;
  }
  with_frames(layout, [&](const auto& frame) {
    add_packed_as(raw, count, frame, meter);
  });
}

TurnTracker::TurnTracker(std::uint32_t sample_rate,
                         const TurnObserver& on_turn)
    : on_turn_(on_turn),
      rate_(static_cast<float>(sample_rate)),
      half_rate_(0.5F * rate_),
      window_(static_cast<std::uint64_t>(1.5F * rate_)) {}

void TurnTracker::hand_over(std::uint64_t end_ms, float pitch_hz,
                            std::uint64_t end) {
  // A turn handed over always holds frames: its end time lies past its start.
  const auto frames = static_cast<double>(end - turn_first_frame_);
  const auto rms = static_cast<float>(std::sqrt(turn_energy_ / frames));
  ++turns_;
  on_turn_(SpeakerTurn{speaker_label(speaker_), turn_start_, end_ms, pitch_hz,
                       rms});
  turn_first_frame_ = end;
  turn_energy_ = 0.0;
}

void TurnTracker::add_window(std::uint64_t start, std::uint64_t length,
                             const WindowLevels& levels) {
  const float window_length = static_cast<float>(length);
  pitch_ = (static_cast<float>(levels.crossings) / window_length) * half_rate_;
  if (previous_pitch_ > 0.0F) {
    const float jump = std::fabs(pitch_ - previous_pitch_) /
                       std::max(previous_pitch_, kPitchFloorHz);
    if (jump > kChangeThreshold) {
      const auto change_ms = static_cast<std::uint64_t>(
          (static_cast<float>(start) / rate_) * 1000.0F);
      // Where no turn is handed over, the frames so far go to the next one,
      // which starts at the same time.
      if (change_ms > turn_start_) {
        hand_over(change_ms, previous_pitch_, start);
      }
      speaker_ = speaker_ == 1 ? 2 : 1;
      turn_start_ = change_ms;
    }
  }
  turn_energy_ += levels.energy;
  previous_pitch_ = pitch_;
}

void TurnTracker::add_silence(std::uint64_t start, std::uint64_t end) {
  // The first silent window has no pitch; every later one then has none
  // either and is never tested for a change, so it cannot alter the result.
  if (start < end) {
    add_window(start, std::min(end - start, window_), WindowLevels{});
  }
}

std::uint64_t TurnTracker::finish(std::uint64_t frame_count) {
  const auto end_ms = static_cast<std::uint64_t>(
      (static_cast<float>(frame_count) / rate_) * 1000.0F);
  if (end_ms > turn_start_) {
    hand_over(end_ms, pitch_, frame_count);
  }
  return turns_;
}

namespace {

std::vector<SpeakerTurn> diarize_mono(std::uint32_t sample_rate,
                                      std::span<const float> samples,
                                      std::uint64_t trailing_zeros) {
  const std::uint64_t stored = samples.size();
  const std::uint64_t n = stored + trailing_zeros;
  // A rate of 0 gives windows of no samples; there is nothing to measure.
  if (n == 0 || sample_rate == 0) {
    return {};
  }
  std::vector<SpeakerTurn> turns;
  const TurnObserver collect = [&turns](SpeakerTurn turn) {
    turns.push_back(std::move(turn));
  };
  TurnTracker tracker(sample_rate, collect);
  const std::uint64_t window = tracker.window_length();
  const float* x = samples.data();

  // Whole windows of stored samples, kLanes of them side by side while there
  // are enough.
  std::uint64_t h = 0;
  for (; h + kLanes * window <= stored; h += kLanes * window) {
    const auto energies = window_energies(x + h, static_cast<std::size_t>(window));
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::uint64_t start = h + lane * window;
      tracker.add_window(
          start, window,
          {energies[lane],
           count_crossings(x + start, static_cast<std::size_t>(window))});
    }
  }
  for (; h + window <= stored; h += window) {
    tracker.add_window(h, window,
                       measure_window(x + h, static_cast<std::size_t>(window)));
  }

  // The window where the stored samples end, made up with zeros as far as n.
  if (h < stored) {
    WindowMeter meter;
    meter.add(x + h, static_cast<std::size_t>(stored - h));
    const std::uint64_t end = std::min(n, h + window);
    if (end > stored) {
      meter.add_zeros();
    }
    tracker.add_window(h, end - h, meter.levels());
    h += window;
  }
  tracker.add_silence(h, n);
  tracker.finish(n);
  return turns;
}

}  // namespace

std::vector<SpeakerTurn> diarize(std::uint32_t sample_rate,
                                 std::uint16_t channels,
                                 std::span<const float> samples,
                                 std::uint64_t trailing_zeros) {
  if (channels <= 1) {
    return diarize_mono(sample_rate, samples, trailing_zeros);
  }
  // A frame the stored samples end inside is completed with zeros, as are
  // the frames after it.
  const std::uint64_t total = samples.size() + trailing_zeros;
  std::vector<float> mixed((samples.size() + channels - 1) / channels);
  std::vector<float> frame(channels);
  for (std::size_t f = 0; f < mixed.size(); ++f) {
    const std::size_t first = f * channels;
    const std::size_t held = std::min<std::size_t>(channels, samples.size() - first);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), held,
                frame.begin());
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(held), frame.end(), 0.0F);
    mixed[f] = mix_frame(frame.data(), channels);
  }
  const std::uint64_t frames = (total + channels - 1) / channels;
  return diarize_mono(sample_rate, mixed, frames - mixed.size());
}

std::vector<SpeakerTurn> diarize(const WavSamples& wav) {
  return diarize(wav.sample_rate, wav.channels, wav.samples,
                 wav.missing_samples);
}

std::string timeline_head() {
  std::string head(kTitle);
  head += kRule;
  return head;
}

std::string_view timeline_foot() { return kRule; }

void append_timeline_turn(std::string& out, const SpeakerTurn& turn) {
  out += '[';
  append_padded(out, turn.start_ms / 60000, 2);
  out += ':';
  append_padded(out, turn.start_ms / 1000 % 60, 2);
  out += " - ";
  append_padded(out, turn.end_ms / 60000, 2);
  out += ':';
  append_padded(out, turn.end_ms / 1000 % 60, 2);
  out += "] ";
  out += turn.speaker;
  if (turn.speaker.size() < 12) {
    out.append(12 - turn.speaker.size(), ' ');
  }
  out += " | Pitch: ";
  append_fixed(out, turn.pitch_hz, 1, 5);
  out += " Hz | RMS: ";
  append_fixed(out, turn.rms, 3, 0);
  out += '\n';
}

std::string render_timeline(const std::vector<SpeakerTurn>& turns) {
  std::string out = timeline_head();
  for (const SpeakerTurn& turn : turns) {
    append_timeline_turn(out, turn);
  }
  out += kRule;
  return out;
}

}  // namespace diarizer

#pragma once

#include <cstddef>
#include <vector>

namespace audio {

// Where each of `size` inputs goes before an in-place radix-2 FFT: index i
// with its log2(size) bits reversed. `size` is a power of two.
inline std::vector<std::size_t> bit_reversed_order(std::size_t size) {
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < size) {
    ++bits;
  }
  std::vector<std::size_t> order(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t r = 0;
    for (std::size_t b = 0; b < bits; ++b) {
      r |= ((i >> b) & 1U) << (bits - 1 - b);
    }
    order[i] = r;
  }
  return order;
}

}  // namespace audio

#pragma once

#include <cstddef>
#include <string_view>

// Byte tests and case folding restricted to ASCII, for protocol texts (URL
// schemes, hex digests) and fast pre-filters, where Unicode case mapping
// would be wrong or too slow. Bytes outside ASCII are never changed.
namespace common {

constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_letter(unsigned char c) {
  return is_ascii_upper(c) || (c >= 'a' && c <= 'z');
}

constexpr unsigned char ascii_lower(unsigned char c) {
  return is_ascii_upper(c) ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Equal byte for byte once ASCII letters are folded to lower case.
constexpr bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

constexpr bool starts_with_ascii_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ascii_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace common

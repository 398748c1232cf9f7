#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Candidate finders of the redaction passes. A pass runs its pattern only at
// the positions these return, so each finder must return every position where
// its pattern can start a match (it may return more); the pattern itself then
// decides. Every position returned starts a character: continuation bytes of
// multi-byte UTF-8 sequences are never returned. Each returns npos when no
// candidate is left at or after `from`. Safe from any thread.
namespace pci_redactor {

inline constexpr std::size_t kNoCandidate = std::string_view::npos;

// Card and Aadhaar passes: a decimal digit (of any script) that no ASCII word
// character precedes and that begins four digits, an optional separator and
// four more digits, as far as the ASCII characters there tell.
std::size_t find_digit_candidate(std::string_view text, std::size_t from);

// Security-code pass: the first letter of a keyword (c, p, s or the long s
// U+017F, which case-folds to s) that no ASCII word character precedes and
// whose next character may continue a keyword.
std::size_t find_keyword_candidate(std::string_view text, std::size_t from);

// PAN pass: five ASCII capitals, four ASCII digits and an ASCII capital, with
// no ASCII word character before them.
std::size_t find_pan_candidate(std::string_view text, std::size_t from);

// Any of the three above: every position where one of them would stop (it
// may stop at a few more). Saves scanning a text three times over when
// matches are rare.
std::size_t find_any_candidate(std::string_view text, std::size_t from);

// The bytes after which the redactor may cut a text: ASCII characters that
// are printable, not word characters and not "-", ":" or "=".
inline constexpr std::array<bool, 256> kCutAfter = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7F; ++c) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                      (c >= 'a' && c <= 'z') || c == '_';
    table[static_cast<std::size_t>(c)] = !word && c != '-' && c != ':' && c != '=';
  }
  return table;
}();

// The position just after the first kCutAfter byte at or after `from`, or
// npos.
std::size_t find_plain_cut(std::string_view text, std::size_t from);

// The position just after the last kCutAfter byte in [from, to), or `from`
// when there is none.
std::size_t last_plain_cut(std::string_view text, std::size_t from, std::size_t to);

// The functions above one byte at a time, without the vector instructions
// that the fast paths use where the processor has them: the reference those
// are tested against.
namespace bytewise {
std::size_t find_digit_candidate(std::string_view text, std::size_t from);
std::size_t find_keyword_candidate(std::string_view text, std::size_t from);
std::size_t find_pan_candidate(std::string_view text, std::size_t from);
std::size_t find_any_candidate(std::string_view text, std::size_t from);
std::size_t find_plain_cut(std::string_view text, std::size_t from);
std::size_t last_plain_cut(std::string_view text, std::size_t from, std::size_t to);
}  // namespace bytewise

// True for every code point of general category Nd (Unicode 15, a superset
// of the regular-expression library's tables).
bool is_decimal_digit(char32_t code_point);

}  // namespace pci_redactor

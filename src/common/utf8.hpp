#pragma once

#include <cstddef>
#include <string_view>

// UTF-8 well-formedness: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. Safe from any thread.
namespace common {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the longest well-formed prefix of `bytes`: `bytes.size()`
// when all of it is valid, else the offset of the first byte that does not
// begin a well-formed sequence.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// `bytes` without a sequence at its end that more bytes could still complete,
// so that text read in pieces is checked (and handed on) in whole characters.
// Judges only the last three bytes; whether they are valid is left to the
// checks above.
std::size_t complete_utf8_prefix(std::string_view bytes) noexcept;

// The two implementations behind the functions above, for tests that must run
// both on every machine: the byte-by-byte one, and the vector one (which is
// the byte-by-byte one again where the processor has no AVX2).
std::size_t valid_utf8_prefix_scalar(std::string_view bytes) noexcept;
bool is_valid_utf8_vector(std::string_view bytes) noexcept;

}  // namespace common

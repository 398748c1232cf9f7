#pragma once

#include <string>
#include <string_view>

// Unicode text operations on UTF-8, with the root locale (no language
// tailoring). Every function is total: ill-formed UTF-8 never makes them fail
// (ill-formed bytes are kept as they are or replaced by U+FFFD, as ICU does).
// Safe to call from any thread.
namespace common {

// Default full lower-case conversion of the whole text ("İ" becomes "i̇",
// final sigma handled).
std::string to_lower(std::string_view utf8);

// Default full upper-case conversion of the whole text ("ß" becomes "SS").
std::string to_upper(std::string_view utf8);

// The first character replaced by its full upper-case mapping, the rest
// unchanged.
std::string capitalize_first(std::string_view utf8);

// The text without Unicode White_Space characters at either end (no-break
// space included).
std::string_view trim_white_space(std::string_view utf8);

}  // namespace common

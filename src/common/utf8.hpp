#pragma once

#include <string_view>

namespace common {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. Safe from any thread.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace common

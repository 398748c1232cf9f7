#pragma once

#include <string_view>

namespace common {

// The rule that frames the banner and every printed report: 65 "=" and a
// line feed. Readers of the records cut at it, so it has one spelling.
inline constexpr std::string_view kRuleLine =
    "=================================================================\n";

}  // namespace common

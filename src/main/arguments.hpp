#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

using ArgumentList = std::vector<std::string>;

// The argument that names standard input as a text mode's input.
inline constexpr std::string_view kStandardInputArgument = "-";

// Position of the first argument equal to `option` (byte for byte), counting
// the program path at 0; nothing when absent.
std::optional<std::size_t> find_option(const ArgumentList& args, std::string_view option);

// A copy of the argument after the first occurrence of `option`, whatever it
// is (empty, or option-like); nothing when the option is absent or last.
std::optional<std::string> option_value(const ArgumentList& args, std::string_view option);

}  // namespace cli

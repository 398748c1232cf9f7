#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "main/arguments.hpp"

// Hints for arguments that look like a mistyped option. Such arguments are
// still ignored, as every argument that matches nothing is; only standard
// error hears of them. Pure apart from the writing; any thread.
namespace cli {

// The edit distance of `a` and `b` with ASCII letter case ignored: inserted,
// deleted or replaced bytes, and two neighbours swapped, count one each.
std::size_t option_distance(std::string_view a, std::string_view b);

// The option of `options` that `argument` was most likely meant to be:
// the nearest within a distance that grows with the option's length (none
// for a one-letter option, whose neighbours are all plausible text, apart
// from its letter case). A value joined by "=" is left out of the
// comparison. Nothing for an argument that does not start with "-", is "-",
// holds a blank, or is one of `options`.
std::optional<std::string_view> intended_option(std::string_view argument,
                                                std::span<const std::string_view> options);

// One line on `err` for each argument after the program path that
// intended_option finds: "💡 Unknown option 'ARG'; did you mean OPTION?".
void hint_mistyped_options(const ArgumentList& args, std::span<const std::string_view> options,
                           std::ostream& err);

}  // namespace cli

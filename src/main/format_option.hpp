#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "main/arguments.hpp"

// --format NAME: the format of a mode's product, for modes that offer more
// than one. Each mode lists its own names; the lookup and the argument error
// are shared, so a mode that offers formats later takes the same option.
namespace cli {

inline constexpr std::string_view kFormatOption = "--format";

template <typename Format>
struct FormatName {
  std::string_view name;
  Format format;
};

template <typename Format>
struct FormatChoice {
  // Nothing when --format is absent or the last argument: the mode's own
  // default applies.
  std::optional<Format> format;
  // The name given is none of the mode's; the argument error is printed.
  bool rejected = false;
};

// Writes the argument error for an unknown --format value of `mode_option`,
// listing `names` in their order.
void report_unknown_format(std::string_view value, std::string_view mode_option,
                           std::span<const std::string_view> names, std::ostream& err);

// What --format (by option_value) asks of `mode_option`, whose formats are
// `names`; names match exactly. An unknown name is an argument error,
// written to `err`.
template <typename Format>
FormatChoice<Format> choose_format(const ArgumentList& args, std::string_view mode_option,
                                   std::span<const FormatName<Format>> names, std::ostream& err) {
  const auto value = option_value(args, kFormatOption);
  if (!value) {
    return {};
  }
  for (const auto& entry : names) {
    if (*value == entry.name) {
      return {entry.format, false};
    }
  }
  std::vector<std::string_view> listed;
  for (const auto& entry : names) {
    listed.push_back(entry.name);
  }
  report_unknown_format(*value, mode_option, listed, err);
  return {std::nullopt, true};
}

}  // namespace cli

/*
 * Searches the arguments linearly for an option, and reads its value from the position found.
 */
#include "main/arguments.hpp"

#include <algorithm>

namespace cli {

std::optional<std::size_t> find_option(const ArgumentList& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - args.begin());
}

std::optional<std::string> option_value(const ArgumentList& args, std::string_view option) {
  const auto position = find_option(args, option);
  // With three arguments, an option at index 2 gives 3 >= 3, so it has no value.
  if (!position || *position + 1 >= args.size()) {
    return std::nullopt;
  }
  return args[*position + 1];
}

}  // namespace cli

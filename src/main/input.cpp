#include "main/input.hpp"

#include <algorithm>

#include "common/file_io.hpp"
#include "common/utf8.hpp"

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
  if (!position || *position + 1 >= args.size()) {
    return std::nullopt;
  }
  return args[*position + 1];
}

std::string resolve_input_text(const ArgumentList& args, std::string_view mode_option,
                               std::string_view demo_text) {
  const auto position = find_option(args, mode_option);
  if (!position || *position + 1 >= args.size()) {
    return std::string(demo_text);
  }
  const std::string& argument = args[*position + 1];
  auto content = common::read_file(argument);
  if (content && common::is_valid_utf8(*content)) {
    return std::move(*content);
  }
  // An unreadable file is not an error for the text modes: the argument is
  // taken as the literal text to process.
  return argument;
}

}  // namespace cli

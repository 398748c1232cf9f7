/*
 * Builds the one-line argument error, joining the accepted names into an English list.
 */
#include "main/format_option.hpp"

namespace cli {

void report_unknown_format(std::string_view value, std::string_view mode_option,
                           std::span<const std::string_view> names, std::ostream& err) {
  err << "\xE2\x9D\x8C Unknown format '" << value << "' for " << mode_option << "; use ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Three names print as "a, b or c", two as "a or b".
      err << (i + 1 == names.size() ? " or " : ", ");
    }
    err << names[i];
  }
  err << "\n";
}

}  // namespace cli

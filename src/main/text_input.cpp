/*
 * Resolves a text mode's input and warns when a likely file name was taken as text.
 */
#include "main/modes.hpp"

namespace cli {

TextSource resolve_text_input(const ArgumentList& args, std::string_view mode_option,
                              std::string_view demo_text, Console& console) {
  TextSource source = TextSource::resolve(args, mode_option, demo_text);
  if (source.names_no_file()) {
    // names_no_file() holds only when resolve found the option with an argument after it, so this
    // index is in range.
    const std::string& argument = args[*find_option(args, mode_option) + 1];
    if (looks_like_file_name(argument)) {
      console.err << "\xE2\x9A\xA0\xEF\xB8\x8F No file named '" << argument
                  << "': taking the argument itself as the text\n";
    }
  }
  return source;
}

}  // namespace cli

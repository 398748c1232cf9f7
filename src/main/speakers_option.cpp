/*
 * Turns the --speakers value into a choice the modes share: absent, automatic, a count, or
 * rejected with a message already written.
 */
#include "main/speakers_option.hpp"

#include <string>

#include "diarizer/diarizer.hpp"

namespace cli {

SpeakersChoice choose_speakers(const ArgumentList& args, std::ostream& err) {
  if (!find_option(args, kSpeakersOption)) {
    return {};
  }
  const auto value = option_value(args, kSpeakersOption);
  if (value && *value == "auto") {
    return {0U, false};
  }
  unsigned count = 0;
  // Three digits at most keep count below 1000, so the sum cannot overflow; "12" goes 0, 1, 12.
  bool valid = value && !value->empty() && value->size() <= 3;
  for (const char c : valid ? *value : std::string()) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    count = count * 10 + static_cast<unsigned>(c - '0');
  }
  // A typed 0 is refused, since 0 in the result stands for "auto".
  if (!valid || count == 0 || count > diarizer::kMaxSpeakers) {
    err << "\xE2\x9D\x8C " << (value ? "Invalid speaker count '" + *value + "'" : "Missing speaker count")
        << " for --speakers; use auto or a number from 1 to " << diarizer::kMaxSpeakers << "\n";
    return {std::nullopt, true};
  }
  return {count, false};
}

}  // namespace cli

#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "main/arguments.hpp"

// --speakers auto|N: diarization by voice, for every mode that can tell who
// spoke. The value's rules and its argument error are shared, so that each
// mode refuses the same values with the same words.
namespace cli {

inline constexpr std::string_view kSpeakersOption = "--speakers";

struct SpeakersChoice {
  // Nothing when --speakers is absent; 0 for "auto" (find how many), else
  // the count given.
  std::optional<unsigned> speakers;
  // The value is neither "auto" nor a count from 1 to diarizer::kMaxSpeakers;
  // the argument error is printed.
  bool rejected = false;
};

// What --speakers asks; anything but "auto" or a count is an argument error,
// written to `err`.
SpeakersChoice choose_speakers(const ArgumentList& args, std::ostream& err);

}  // namespace cli

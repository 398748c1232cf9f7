#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diarizer/diarizer.hpp"

// The turn list in the formats other tools read. Pure functions; any thread.
namespace diarizer {

enum class TurnFormat {
  kTimeline,  // the printed timeline of render_timeline
  kRttm,      // SPEAKER lines as diarization scoring tools read them
  kWebVtt,    // a cue per turn, the speaker in a voice span
  kSubRip,    // a cue per turn, the speaker as its text
  kJson,      // an array of turns with every field
};

// The format an output path asks for by its extension (".rttm", ".vtt",
// ".srt", ".json", in any letter case); the timeline for anything else.
TurnFormat turn_format_for_path(std::string_view path);

// `turns` in `format`. `recording` names the recording in the formats that
// carry it (RTTM's file id: its base name without the extension, blanks
// replaced by "_"). Ends with a line break, unless empty.
std::string render_turns(const std::vector<SpeakerTurn>& turns, TurnFormat format,
                         std::string_view recording);

}  // namespace diarizer

#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "diarizer/diarizer.hpp"

// The turn list in the formats other tools read.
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

// RTTM's file id for a recording named by `recording`: its base name without
// the extension.
std::string rttm_file_id(std::string_view recording);

// Writes turns in a format as they come, with nothing written before the
// first turn or finish(). One thread at a time.
class TurnWriter {
 public:
  // `out` outlives the writer. `file_id` is the id of RTTM's lines (blanks
  // become "_", and an empty id "-", so that each line keeps its fields);
  // the other formats carry none.
  TurnWriter(std::ostream& out, TurnFormat format, std::string_view file_id);

  void add(const SpeakerTurn& turn);
  // Writes what follows the last turn; add() may not be called after it.
  void finish();

 private:
  void begin();

  std::ostream& out_;
  TurnFormat format_;
  std::string file_id_;
  std::string text_;  // the piece being written, kept for its capacity
  std::uint64_t count_ = 0;
  bool begun_ = false;
};

}  // namespace diarizer

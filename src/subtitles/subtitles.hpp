#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/file_io.hpp"

namespace subtitles {

struct SubtitleCue {
  std::string text;
  std::uint64_t number;
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};

enum class SubtitleFormat { kSubRip, kWebVtt };

// The fixed demonstration cues, in order.
std::vector<SubtitleCue> demo_cues();

// HH:MM:SS{separator}mmm; hours take as many digits as they need (at least
// two) and do not wrap at 24.
std::string format_timecode(std::uint64_t ms, char separator);

// The whole subtitle file for `cues` in `format`.
std::string render_subtitles(const std::vector<SubtitleCue>& cues, SubtitleFormat format);

// What a file of the format holds before its first cue ("WEBVTT" and an
// empty line; nothing for SubRip).
std::string_view subtitle_header(SubtitleFormat format);

// Appends one cue as render_subtitles writes it, for writers that stream
// their cues.
void append_cue(std::string& text, const SubtitleCue& cue, SubtitleFormat format);

// Announces the run on `out`, writes the demonstration cues to `file` and
// commits it (an existing file is replaced only once the whole text is
// written), then prints the completion line naming the file and a preview.
// `input_name` is only shown. Fails with the platform's description when the
// file cannot be written; the completion line and preview are then not
// printed.
base::Result<void> generate_subtitles(std::string_view input_name, common::OutputFile& file,
                                        SubtitleFormat format, std::ostream& out);

}  // namespace subtitles

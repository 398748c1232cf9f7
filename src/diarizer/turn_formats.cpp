#include "diarizer/turn_formats.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/ascii.hpp"
#include "subtitles/subtitles.hpp"

namespace diarizer {
namespace {

// Seconds with millisecond precision, from the integer milliseconds: exact,
// with no rounding through a binary fraction.
std::string seconds_text(std::uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

// RTTM fields are separated by blanks, so none may hold one.
std::string rttm_field(std::string_view text) {
  std::string field(text.empty() ? "-" : text);
  for (char& c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      c = '_';
    }
  }
  return field;
}

std::string file_id(std::string_view recording) {
  const auto slash = recording.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? recording : recording.substr(slash + 1);
  if (const auto dot = base.find_last_of('.'); dot != std::string_view::npos && dot > 0) {
    base = base.substr(0, dot);
  }
  return rttm_field(base);
}

std::string render_rttm(const std::vector<SpeakerTurn>& turns, std::string_view recording) {
  const std::string id = file_id(recording);
  std::string text;
  for (const auto& turn : turns) {
    // SPEAKER file channel onset duration ortho stype name conf slat
    text += "SPEAKER " + id + " 1 " + seconds_text(turn.start_ms) + " " +
            seconds_text(turn.end_ms - turn.start_ms) + " <NA> <NA> " +
            rttm_field(turn.speaker) + " <NA> <NA>\n";
  }
  return text;
}

// Cue text and voice annotations may not hold "&", "<" or ">" as such.
std::string webvtt_escape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '\n': escaped += ' '; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string render_cues(const std::vector<SpeakerTurn>& turns, subtitles::SubtitleFormat format) {
  std::vector<subtitles::SubtitleCue> cues;
  cues.reserve(turns.size());
  for (const auto& turn : turns) {
    std::string text;
    if (format == subtitles::SubtitleFormat::kWebVtt) {
      const std::string name = webvtt_escape(turn.speaker);
      text = "<v " + name + ">" + name + "</v>";
    } else {
      // A SubRip cue ends at its first empty line.
      for (const char c : turn.speaker) {
        text += c == '\n' || c == '\r' ? ' ' : c;
      }
    }
    cues.push_back({std::move(text), cues.size() + 1, turn.start_ms, turn.end_ms});
  }
  return subtitles::render_subtitles(cues, format);
}

// The shortest decimal that reads back as the same 32-bit float; null for
// what JSON cannot hold (a NaN or infinity from a float WAV file).
std::string json_number(float value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string render_json(const std::vector<SpeakerTurn>& turns) {
  if (turns.empty()) {
    return "[]\n";
  }
  std::string text = "[\n";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto& turn = turns[i];
    text += "  {\"speaker\": " + json_string(turn.speaker) +
            ", \"start_ms\": " + std::to_string(turn.start_ms) +
            ", \"end_ms\": " + std::to_string(turn.end_ms) +
            ", \"pitch_hz\": " + json_number(turn.pitch_hz) +
            ", \"rms\": " + json_number(turn.rms) + "}";
    text += i + 1 < turns.size() ? ",\n" : "\n";
  }
  return text + "]\n";
}

bool has_extension(std::string_view path, std::string_view extension) {
  return path.size() > extension.size() &&
         common::equals_ascii_ignoring_case(path.substr(path.size() - extension.size()), extension);
}

}  // namespace

TurnFormat turn_format_for_path(std::string_view path) {
  const struct {
    std::string_view extension;
    TurnFormat format;
  } kExtensions[] = {
      {".rttm", TurnFormat::kRttm},
      {".vtt", TurnFormat::kWebVtt},
      {".srt", TurnFormat::kSubRip},
      {".json", TurnFormat::kJson},
  };
  for (const auto& entry : kExtensions) {
    if (has_extension(path, entry.extension)) {
      return entry.format;
    }
  }
  return TurnFormat::kTimeline;
}

std::string render_turns(const std::vector<SpeakerTurn>& turns, TurnFormat format,
                         std::string_view recording) {
  switch (format) {
    case TurnFormat::kRttm:
      return render_rttm(turns, recording);
    case TurnFormat::kWebVtt:
      return render_cues(turns, subtitles::SubtitleFormat::kWebVtt);
    case TurnFormat::kSubRip:
      return render_cues(turns, subtitles::SubtitleFormat::kSubRip);
    case TurnFormat::kJson:
      return render_json(turns);
    case TurnFormat::kTimeline:
      break;
  }
  return render_timeline(turns);
}

}  // namespace diarizer

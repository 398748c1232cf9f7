#include "diarizer/turn_formats.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/ascii.hpp"
#include "diarizer/turns.hpp"
#include "platform/installer.hpp"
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

void append_rttm(std::string& text, const SpeakerTurn& turn, std::string_view id) {
  // SPEAKER file channel onset duration ortho stype name conf slat
  text += "SPEAKER ";
  text += id;
  text += " 1 " + seconds_text(turn.start_ms) + " " +
          seconds_text(turn.end_ms - turn.start_ms) + " <NA> <NA> " +
          rttm_field(turn.speaker) + " <NA> <NA>\n";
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

subtitles::SubtitleFormat subtitle_format(TurnFormat format) {
  return format == TurnFormat::kWebVtt ? subtitles::SubtitleFormat::kWebVtt
                                       : subtitles::SubtitleFormat::kSubRip;
}

// The cue of the `number`th turn, without what the format writes before the
// first cue.
void append_cue(std::string& text, const SpeakerTurn& turn, std::uint64_t number,
                subtitles::SubtitleFormat format) {
  std::string cue_text;
  if (format == subtitles::SubtitleFormat::kWebVtt) {
    const std::string name = webvtt_escape(turn.speaker);
    cue_text = "<v " + name + ">" + name + "</v>";
  } else {
    // A SubRip cue ends at its first empty line.
    for (const char c : turn.speaker) {
      cue_text += c == '\n' || c == '\r' ? ' ' : c;
    }
  }
  subtitles::append_cue(text, {std::move(cue_text), number, turn.start_ms, turn.end_ms}, format);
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

void append_json(std::string& text, const SpeakerTurn& turn) {
  text += "  {\"speaker\": " + json_string(turn.speaker) +
          ", \"start_ms\": " + std::to_string(turn.start_ms) +
          ", \"end_ms\": " + std::to_string(turn.end_ms) +
          ", \"pitch_hz\": " + json_number(turn.pitch_hz) +
          ", \"rms\": " + json_number(turn.rms) + "}";
}

bool has_extension(std::string_view path, std::string_view extension) {
  return path.size() > extension.size() &&
         common::equals_ascii_ignoring_case(path.substr(path.size() - extension.size()), extension);
}

}  // namespace

std::string rttm_file_id(std::string_view recording) {
  // A Windows path may separate its folders with either slash.
  const auto slash = recording.find_last_of(platform::kPathSeparators);
  std::string_view base = slash == std::string_view::npos ? recording : recording.substr(slash + 1);
  if (const auto dot = base.find_last_of('.'); dot != std::string_view::npos && dot > 0) {
    base = base.substr(0, dot);
  }
  return std::string(base);
}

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

TurnWriter::TurnWriter(std::ostream& out, TurnFormat format, std::string_view file_id)
    : out_(out),
      format_(format),
      file_id_(format == TurnFormat::kRttm ? rttm_field(file_id) : "") {}

void TurnWriter::begin() {
  begun_ = true;
  switch (format_) {
    case TurnFormat::kWebVtt:
    case TurnFormat::kSubRip:
      out_ << subtitles::subtitle_header(subtitle_format(format_));
      break;
    case TurnFormat::kTimeline:
      out_ << timeline_head();
      break;
    case TurnFormat::kRttm:
    case TurnFormat::kJson:
      break;
  }
}

void TurnWriter::add(const SpeakerTurn& turn) {
  if (!begun_) {
    begin();
  }
  ++count_;
  text_.clear();
  switch (format_) {
    case TurnFormat::kRttm:
      append_rttm(text_, turn, file_id_);
      break;
    case TurnFormat::kWebVtt:
    case TurnFormat::kSubRip:
      append_cue(text_, turn, count_, subtitle_format(format_));
      break;
    case TurnFormat::kJson:
      // The separator goes before each turn but the first: only the last one
      // is known to end the array.
      text_ = count_ == 1 ? "[\n" : ",\n";
      append_json(text_, turn);
      break;
    case TurnFormat::kTimeline:
      append_timeline_turn(text_, turn);
      break;
  }
  out_ << text_;
}

void TurnWriter::finish() {
  if (!begun_) {
    begin();
  }
  switch (format_) {
    case TurnFormat::kJson:
      out_ << (count_ == 0 ? "[]\n" : "\n]\n");
      break;
    case TurnFormat::kTimeline:
      out_ << timeline_foot();
      break;
    case TurnFormat::kRttm:
    case TurnFormat::kWebVtt:
    case TurnFormat::kSubRip:
      break;
  }
}

}  // namespace diarizer

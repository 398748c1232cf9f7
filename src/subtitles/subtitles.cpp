/*
 * Turns numbered, timed cues into SubRip or WebVTT text and writes a fixed demonstration set to a
 * file. Rendering puts the format's header first, then appends the cues in the order given,
 * without sorting or renumbering. The transcriber's ProductWriter renders its cues through the
 * same code, so a layout change here alters its files too.
 */
#include "subtitles/subtitles.hpp"

#include <cstdio>

#include "common/file_io.hpp"

namespace subtitles {
namespace {

constexpr std::string_view kWebVttHeader =
    "WEBVTT - Quillmere Offline Generated Subtitles\n\n";

}  // namespace

std::vector<SubtitleCue> demo_cues() {
  // Braces fill SubtitleCue by position: text, number, start, end.
  return {
      {"Welcome to Tessaline Quillmere Labs.", 1, 1000, 4200},
      {"Sub-millisecond native speech intelligence with 100% offline privacy.", 2, 4500,
       8900},
      {"Zero cloud bills. Complete enterprise air-gapped sovereignty.", 3, 9200, 14000},
  };
}

std::string format_timecode(std::uint64_t ms, char separator) {
  char buffer[48];
  // 3723004 ms with ',' gives "01:02:03,004". Even the largest 64-bit value needs only 23
  // characters, so the buffer never truncates and length is its true size.
  const int length = std::snprintf(
      buffer, sizeof buffer, "%02llu:%02llu:%02llu%c%03llu",
      static_cast<unsigned long long>(ms / 3'600'000),
      static_cast<unsigned long long>(ms / 60'000 % 60),
      static_cast<unsigned long long>(ms / 1000 % 60), separator,
      static_cast<unsigned long long>(ms % 1000));
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string_view subtitle_header(SubtitleFormat format) {
  return format == SubtitleFormat::kWebVtt ? kWebVttHeader : std::string_view();
}

void append_cue(std::string& text, const SubtitleCue& cue, SubtitleFormat format) {
  const char separator = format == SubtitleFormat::kWebVtt ? '.' : ',';
  text += std::to_string(cue.number);
  text += '\n';
  text += format_timecode(cue.start_ms, separator);
  text += " --> ";
  text += format_timecode(cue.end_ms, separator);
  text += '\n';
  text += cue.text;
  // The empty line ends the cue in both formats.
  text += "\n\n";
}

std::string render_subtitles(const std::vector<SubtitleCue>& cues, SubtitleFormat format) {
  // With no cues the result is the header alone; ProductWriter::write_cue measures it to strip the
  // header from later cues.
  std::string text(subtitle_header(format));
  for (const auto& cue : cues) {
    append_cue(text, cue, format);
  }
  return text;
}

base::Result<void> generate_subtitles(std::string_view input_name, common::OutputFile& file,
                                        SubtitleFormat format, std::ostream& out) {
  out << "\xF0\x9F\x8E\xAC [RC8.3] Generating timecoded Subtitles for '" << input_name
      << "'...\n";
  const auto cues = demo_cues();
  const std::string text = render_subtitles(cues, format);
  // Holds the first failure: commit runs only after a successful open.
  auto written = file.open();
  if (written) {
    file.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    written = file.commit();
  }
  if (!written) {
    return std::move(written.error())
        .context("Failed to write subtitle file '" + file.name() + "'");
  }
  out << "\xE2\x9C\x85 Subtitle generation complete (" << cues.size() << " cues) -> "
      << file.name() << "\n\n";
  out << "Preview:\n" << text << "\n";
  return {};
}

}  // namespace subtitles

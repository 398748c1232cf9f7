#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "common/input_file.hpp"
#include "common/progress.hpp"
#include "diarizer/diarizer.hpp"
#include "diarizer/turn_formats.hpp"
#include "main/format_option.hpp"
#include "main/modes.hpp"
#include "main/speakers_option.hpp"

namespace cli {
namespace {

// "-" is standard input, read under the same rules as a named file.
constexpr std::string_view kStandardInput = "-";

constexpr FormatName<diarizer::TurnFormat> kTurnFormats[] = {
    {"rttm", diarizer::TurnFormat::kRttm},    {"json", diarizer::TurnFormat::kJson},
    {"vtt", diarizer::TurnFormat::kWebVtt},   {"srt", diarizer::TurnFormat::kSubRip},
    {"timeline", diarizer::TurnFormat::kTimeline},
};

base::Result<common::InputFile> open_recording(const std::string& path) {
  if (path == kStandardInput) {
    return common::InputFile::standard_input();
  }
  return common::InputFile::open(path);
}

// RTTM lines name their recording: --file-id, else the file's name; a
// recording from standard input is called "stdin", as scoring tools would
// otherwise read "-" as no name at all.
std::string file_id_of(const ArgumentList& args, const std::string& path) {
  if (auto given = option_value(args, "--file-id")) {
    return std::move(*given);
  }
  return path == kStandardInput ? std::string("stdin") : diarizer::rttm_file_id(path);
}

}  // namespace

base::Result<void> run_diarize_mode(const ArgumentList& args,
                                      std::size_t next, Console& console) {
  if (next >= args.size()) {
    console.err << "\xE2\x9D\x8C Missing input WAV audio file for --diarize\n";
    return {};
  }
  const std::string& path = args[next];
  const auto chosen = choose_format<diarizer::TurnFormat>(args, "--diarize", kTurnFormats,
                                                          console.err);
  if (chosen.rejected) {
    return {};
  }
  const SpeakersChoice speakers = choose_speakers(args, console.err);
  if (speakers.rejected) {
    return {};
  }
  const std::string file_id = file_id_of(args, path);
  console.out
      << "\xF0\x9F\x91\xA5 [RC7.1] Performing Multi-Speaker Diarization on '"
      << path << "'...\n";
  QM_TRY_ASSIGN(common::InputFile input, open_recording(path));
  // Turns are written as they are found, so that memory does not grow with
  // the recording. The product is opened, and the timeline's title printed,
  // only with the first turn or at the end: a recording that cannot be read
  // leaves both untouched, as a handler must.
  std::optional<diarizer::TurnWriter> writer;
  base::Result<void> opened;
  bool started = false;
  bool erase_progress = false;
  const auto start_writing = [&] {
    if (started) {
      return;
    }
    started = true;
    opened = open_product(console);
    if (!opened) {
      return;
    }
    // --format wins over the extension of --out: only it can reach a pipe.
    if (console.product != nullptr) {
      writer.emplace(console.product->stream(),
                     chosen.format.value_or(
                         diarizer::turn_format_for_path(console.product->path())),
                     file_id);
    } else {
      writer.emplace(console.out, chosen.format.value_or(diarizer::TurnFormat::kTimeline),
                     file_id);
    }
    erase_progress = common::is_terminal(console.product != nullptr
                                             ? console.product->stream()
                                             : console.out);
  };
  std::uint64_t turns = 0;
  if (speakers.speakers) {
    diarizer::VoiceOptions options;
    options.speakers = *speakers.speakers;
    diarizer::VoiceDiarization found;
    {
      common::Progress progress(console.err, common::ProgressUnit::kBytes);
      QM_TRY_ASSIGN(found, diarizer::diarize_voices(
                               input, options, [&progress](std::uint64_t read, std::uint64_t total) {
                                 progress.update(read, total);
                               }));
    }
    start_writing();
    QM_TRY(std::move(opened));
    for (const diarizer::SpeakerTurn& turn : found.turns) {
      writer->add(turn);
    }
    writer->finish();
    if (console.product == nullptr) {
      console.out << "\n";
    }
    console.out << "\xE2\x9C\x85 Diarization identified " << found.turns.size()
                << " conversational turns";
    if (found.speakers == 0) {
      console.out << ": no speech was found.\n\n";
    } else {
      console.out << " from " << found.speakers
                  << (found.speakers == 1 ? " speaker.\n\n" : " speakers.\n\n");
    }
    return {};
  }
  {
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    const auto on_turn = [&](const diarizer::SpeakerTurn& turn) {
      start_writing();
      if (writer) {
        // The progress line and the turns share the terminal: the line is
        // erased before each turn and drawn again under it.
        if (erase_progress) {
          progress.finish();
        }
        writer->add(turn);
      }
    };
    const auto on_read = [&progress](std::uint64_t read, std::uint64_t total) {
      progress.update(read, total);
    };
    QM_TRY_ASSIGN(turns, diarizer::stream_turns(input, on_turn, {}, on_read));
  }
  start_writing();
  QM_TRY(std::move(opened));
  writer->finish();
  if (console.product == nullptr) {
    console.out << "\n";
  }
  console.out << "\xE2\x9C\x85 Diarization identified " << turns
              << " conversational turns.\n\n";
  return {};
}

}  // namespace cli

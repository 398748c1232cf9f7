#include <vector>

#include "common/input_file.hpp"
#include "common/progress.hpp"
#include "diarizer/diarizer.hpp"
#include "diarizer/turn_formats.hpp"
#include "main/modes.hpp"

namespace cli {
namespace {

// "-" is standard input, read under the same rules as a named file.
common::Result<common::InputFile> open_recording(const std::string& path) {
  if (path == "-") {
    return common::InputFile::standard_input();
  }
  return common::InputFile::open(path);
}

}  // namespace

common::Result<void> run_diarize_mode(const ArgumentList& args,
                                      std::size_t next, Console& console) {
  if (next >= args.size()) {
    console.err << "\xE2\x9D\x8C Missing input WAV audio file for --diarize\n";
    return {};
  }
  const std::string& path = args[next];
  console.out
      << "\xF0\x9F\x91\xA5 [RC7.1] Performing Multi-Speaker Diarization on '"
      << path << "'...\n";
  QM_TRY_ASSIGN(common::InputFile input, open_recording(path));
  std::vector<diarizer::SpeakerTurn> turns;
  {
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY_ASSIGN(turns, diarizer::diarize_wav(
                             input, {}, [&progress](std::uint64_t read, std::uint64_t total) {
                               progress.update(read, total);
                             }));
  }
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream() << diarizer::render_turns(
        turns, diarizer::turn_format_for_path(console.product->path()), path);
  } else {
    console.out << diarizer::render_timeline(turns) << "\n";
  }
  console.out << "\xE2\x9C\x85 Diarization identified " << turns.size()
              << " conversational turns.\n\n";
  return {};
}

}  // namespace cli

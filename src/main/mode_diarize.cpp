#include "diarizer/diarizer.hpp"
#include "diarizer/turn_formats.hpp"
#include "main/modes.hpp"

namespace cli {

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
  QM_TRY_ASSIGN(const auto wav, diarizer::read_wav_samples(path));
  const auto turns = diarizer::diarize(wav.sample_rate, wav.samples, wav.missing_samples);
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

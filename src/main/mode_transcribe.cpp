#include <cstdint>
#include <string>

#include "common/input_file.hpp"
#include "common/platform.hpp"
#include "diarizer/wav_reader.hpp"
#include "main/modes.hpp"
#include "transcriber/transcriber.hpp"

namespace cli {
namespace {

// The folder of the running executable, where a Windows ZIP keeps `model/`;
// empty when the platform cannot tell.
std::string executable_dir() {
  auto path = common::executable_path();
  if (!path) {
    return {};
  }
  return common::path_to_utf8(common::path_from_utf8(*path).parent_path());
}

common::Result<common::InputFile> open_recording(const std::string& path) {
  if (path == "-") {
    return common::InputFile::standard_input();
  }
  return common::InputFile::open(path);
}

std::string seconds_text(std::uint64_t ms) {
  return std::to_string(ms / 1000U) + "." + std::to_string(ms / 100U % 10U) + " s";
}

}  // namespace

common::Result<void> run_transcribe_mode(const ArgumentList& args, std::size_t next,
                                         Console& console) {
  if (next >= args.size()) {
    console.err << "\xE2\x9D\x8C Missing input audio file for --transcribe\n";
    return {};
  }
  const std::string& path = args[next];
  console.out << "\xF0\x9F\x93\x9D [RC7.2] Transcribing '" << path << "'...\n";
  transcriber::ModelSearch search;
  search.explicit_dir = option_value(args, "--model").value_or("");
  search.executable_dir = executable_dir();
  QM_TRY_ASSIGN(const transcriber::Model model, transcriber::find_model(search));
  console.out << "   \xE2\x94\x9C\xE2\x94\x80 Model: " << model.dir << "\n";
  const auto failed = [&path](common::Error error) {
    return std::move(error).context("Failed to transcribe '" + path + "'");
  };
  auto input = open_recording(path);
  if (!input) {
    return failed(std::move(input.error()));
  }
  diarizer::FileSource source(*input);
  auto transcript = transcriber::transcribe_wav(source, model);
  if (!transcript) {
    return failed(std::move(transcript.error()));
  }
  std::size_t words = 0;
  for (const auto& segment : transcript->segments) {
    words += segment.words.size();
  }
  QM_TRY(open_product(console));
  if (console.product != nullptr) {
    QM_TRY(transcriber::write_product(
        console.product->stream(), *transcript,
        transcriber::product_format_for_path(console.product->path())));
  } else {
    console.out << "\n";
    transcriber::print_transcript(console.out, *transcript);
    console.out << "\n";
  }
  console.out << "\xE2\x9C\x85 Transcription complete: " << words << " words in "
              << transcript->segments.size() << " segments from "
              << seconds_text(transcript->duration_ms) << " of audio.\n\n";
  return {};
}

}  // namespace cli

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav_reader.hpp"
#include "common/input_file.hpp"
#include "common/spill.hpp"
#include "diarizer/diarizer.hpp"
#include "main/format_option.hpp"
#include "main/modes.hpp"
#include "main/speakers_option.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "transcriber/transcriber.hpp"

namespace cli {
namespace {

// The folder of the running executable, where a Windows ZIP keeps `model/`;
// empty when the platform cannot tell.
std::string executable_dir() {
  auto path = platform::executable_path();
  if (!path) {
    return {};
  }
  return platform::path_to_utf8(platform::path_from_utf8(*path).parent_path());
}

base::Result<common::InputFile> open_recording(const std::string& path) {
  if (path == "-") {
    return common::InputFile::standard_input();
  }
  return common::InputFile::open(path);
}

// ffmpeg's output on its pipe, read as the recording.
class ChildSource final : public audio::ByteSource {
 public:
  explicit ChildSource(platform::ChildOutput& child) : child_(child) {}
  base::Result<std::size_t> read(unsigned char* buffer, std::size_t size) override {
    return child_.read_some(buffer, size);
  }
  std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

 private:
  platform::ChildOutput& child_;
};

// Whether the input starts as a WAV file does; the input is read again from
// its start afterwards. Standard input, a pipe or a device is always taken as
// WAV: it cannot be read twice.
base::Result<bool> starts_as_wav(common::InputFile& input) {
  if (!input.regular_file_size()) {
    return true;
  }
  unsigned char head[12] = {};
  QM_TRY_ASSIGN(const std::size_t got, input.read_full(head, sizeof head));
  QM_TRY(input.rewind());
  return got == sizeof head && std::string_view(reinterpret_cast<const char*>(head), 4) == "RIFF" &&
         std::string_view(reinterpret_cast<const char*>(head) + 8, 4) == "WAVE";
}

// Every other format: ffmpeg decodes it to what the recogniser takes, 16 kHz
// mono 16-bit samples, on a pipe. Its arguments go as a vector, never
// through a shell, and "file:" keeps a name like "-" or "pipe:1" a file name.
base::Result<platform::ChildOutput> start_ffmpeg(const std::string& path) {
  auto child = platform::ChildOutput::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "file:" + path, "-vn",
       "-ac", "1", "-ar", "16000", "-f", "s16le", "-acodec", "pcm_s16le", "pipe:1"});
  if (!child) {
    return std::move(child.error())
        .context("the recording is not a WAV file, and other formats need the ffmpeg program "
                 "(Debian package: ffmpeg), which could not be run");
  }
  return child;
}

base::Result<void> check_ffmpeg_status(platform::ChildOutput& child) {
  QM_TRY_ASSIGN(const int status, child.wait());
  if (status != 0) {
    return base::Error("ffmpeg could not decode the recording (exit status " +
                         std::to_string(status) + ")");
  }
  return {};
}

base::Result<transcriber::Transcript> transcribe_with_ffmpeg(
    const std::string& path, const transcriber::Model& model,
    const transcriber::SegmentObserver& on_segment) {
  QM_TRY_ASSIGN(platform::ChildOutput child, start_ffmpeg(path));
  ChildSource source(child);
  transcriber::TranscribeOptions options;
  options.raw_pcm16 = true;
  auto transcript = transcriber::transcribe_wav(source, model, options, on_segment);
  if (!transcript) {
    return transcript;
  }
  QM_TRY(check_ffmpeg_status(child));
  return transcript;
}

// A private copy of a recording, read from the start as often as needed;
// read as a pipe is, without a length to hold the WAV header to.
class TemporarySource final : public audio::ByteSource {
 public:
  explicit TemporarySource(const common::TemporaryFile& file) : file_(file) {}
  base::Result<std::size_t> read(unsigned char* buffer, std::size_t size) override {
    QM_TRY_ASSIGN(const std::size_t got,
                  file_.read_at(offset_, reinterpret_cast<char*>(buffer), size));
    offset_ += got;
    return got;
  }
  std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

 private:
  const common::TemporaryFile& file_;
  std::uint64_t offset_ = 0;
};

constexpr std::size_t kCopyPiece = std::size_t{1} << 16;

// Everything `read` hands out, into a temporary file.
template <typename Read>
base::Result<common::TemporaryFile> copy_to_temporary(Read read) {
  QM_TRY_ASSIGN(common::TemporaryFile file, common::TemporaryFile::create());
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    QM_TRY_ASSIGN(const std::size_t got, read(piece.data(), piece.size()));
    if (got == 0) {
      return file;
    }
    QM_TRY(file.append(std::string_view(piece.data(), got)));
  }
}

// Telling voices apart needs the whole recording before the first line can
// be labelled, so the recording is read twice: once for the voices, then for
// the words. A regular WAV file is simply read again. Anything that can be
// read only once (standard input, a pipe) is copied as it comes to a
// temporary file, and another format is decoded by ffmpeg once into one, as
// samples: memory stays bounded at any length, the disk holds the copy
// until the run ends, and ffmpeg's work is not done twice.
struct TwiceReadable {
  std::optional<common::TemporaryFile> copy;  // nothing: read the input again
  bool raw_pcm16 = false;
};

base::Result<TwiceReadable> make_twice_readable(const std::string& path, bool wav,
                                                  common::InputFile& input) {
  TwiceReadable readable;
  if (!wav) {
    QM_TRY_ASSIGN(platform::ChildOutput child, start_ffmpeg(path));
    QM_TRY_ASSIGN(common::TemporaryFile copy,
                  copy_to_temporary([&child](char* buffer, std::size_t size) {
                    return child.read_some(buffer, size);
                  }));
    QM_TRY(check_ffmpeg_status(child));
    readable.copy = std::move(copy);
    readable.raw_pcm16 = true;
  } else if (!input.regular_file_size()) {
    QM_TRY_ASSIGN(common::TemporaryFile copy,
                  copy_to_temporary([&input](char* buffer, std::size_t size) {
                    return input.read_some(buffer, size);
                  }));
    readable.copy = std::move(copy);
  }
  return readable;
}

// The voices of the recording made twice readable.
base::Result<diarizer::VoiceDiarization> find_voices(const TwiceReadable& readable,
                                                       common::InputFile& input,
                                                       unsigned speakers) {
  diarizer::VoiceOptions options;
  options.speakers = speakers;
  options.raw_pcm16 = readable.raw_pcm16;
  if (readable.copy) {
    TemporarySource source(*readable.copy);
    return diarizer::diarize_voices(source, options);
  }
  return diarizer::diarize_voices(input, options);
}

// Its words, once find_voices has read it.
base::Result<transcriber::Transcript> transcribe_again(
    const TwiceReadable& readable, common::InputFile& input, const transcriber::Model& model,
    const transcriber::SegmentObserver& on_segment) {
  transcriber::TranscribeOptions options;
  options.raw_pcm16 = readable.raw_pcm16;
  if (readable.copy) {
    TemporarySource source(*readable.copy);
    return transcriber::transcribe_wav(source, model, options, on_segment);
  }
  QM_TRY(input.rewind());
  audio::FileSource source(input);
  return transcriber::transcribe_wav(source, model, options, on_segment);
}

constexpr cli::FormatName<transcriber::ProductFormat> kProductFormats[] = {
    {"txt", transcriber::ProductFormat::kText},
    {"srt", transcriber::ProductFormat::kSubRip},
    {"vtt", transcriber::ProductFormat::kWebVtt},
    {"json", transcriber::ProductFormat::kJson},
    {"mcp", transcriber::ProductFormat::kVoicePayload},
};

std::string seconds_text(std::uint64_t ms) {
  return std::to_string(ms / 1000U) + "." + std::to_string(ms / 100U % 10U) + " s";
}

}  // namespace

base::Result<void> run_transcribe_mode(const ArgumentList& args, std::size_t next,
                                         Console& console) {
  if (next >= args.size()) {
    console.err << "\xE2\x9D\x8C Missing input audio file for --transcribe\n";
    return {};
  }
  const std::string& path = args[next];
  const auto chosen = choose_format<transcriber::ProductFormat>(
      args, "--transcribe", std::span(kProductFormats), console.err);
  if (chosen.rejected) {
    return {};
  }
  const SpeakersChoice speakers = choose_speakers(args, console.err);
  if (speakers.rejected) {
    return {};
  }
  const bool labelled = speakers.speakers.has_value();
  console.out << "\xF0\x9F\x93\x9D [RC7.2] Transcribing '" << path << "'...\n";
  transcriber::ModelSearch search;
  search.explicit_dir = option_value(args, "--model").value_or("");
  search.executable_dir = executable_dir();
  QM_TRY_ASSIGN(const transcriber::Model model, transcriber::find_model(search));
  console.out << "   \xE2\x94\x9C\xE2\x94\x80 Model: " << model.dir << "\n";
  const auto failed = [&path](base::Error error) {
    return std::move(error).context("Failed to transcribe '" + path + "'");
  };
  auto input = open_recording(path);
  if (!input) {
    return failed(std::move(input.error()));
  }
  // The product is written as the segments are decoded, so that nothing
  // grows with the recording. It is opened with the first segment, or at
  // the end: a recording that cannot be read leaves it untouched.
  std::optional<transcriber::ProductWriter> writer;
  std::uint64_t segments = 0;
  std::uint64_t words = 0;
  const auto start_writing = [&]() -> base::Result<void> {
    if (writer) {
      return {};
    }
    QM_TRY(open_product(console));
    // --format wins over the extension of --out: only it can reach a pipe.
    if (console.product != nullptr) {
      writer.emplace(console.product->stream(),
                     chosen.format.value_or(
                         transcriber::product_format_for_path(console.product->path())),
                     labelled);
    } else {
      console.out << "\n";
      writer.emplace(console.out,
                     chosen.format.value_or(transcriber::ProductFormat::kTimedLines), labelled);
    }
    return {};
  };
  diarizer::VoiceDiarization voices;
  const auto write_segment =
      [&](const transcriber::TranscriptSegment& segment) -> base::Result<void> {
    QM_TRY(start_writing());
    ++segments;
    words += segment.words.size();
    return writer->add(segment);
  };
  const transcriber::SegmentObserver on_segment =
      [&](const transcriber::TranscriptSegment& segment) -> base::Result<void> {
    if (!labelled) {
      return write_segment(segment);
    }
    for (const auto& part : transcriber::split_by_speaker(segment, voices.turns)) {
      QM_TRY(write_segment(part));
    }
    return {};
  };
  base::Result<transcriber::Transcript> transcript = base::Error("");
  // Standard input cannot be handed to ffmpeg by name; it is read as WAV.
  auto wav = path == "-" ? base::Result<bool>(true) : starts_as_wav(*input);
  if (!wav) {
    return failed(std::move(wav.error()));
  }
  if (labelled) {
    auto readable = make_twice_readable(path, *wav, *input);
    if (!readable) {
      return failed(std::move(readable.error()));
    }
    auto found = find_voices(*readable, *input, *speakers.speakers);
    if (!found) {
      return failed(std::move(found.error()));
    }
    voices = std::move(*found);
    console.out << "   \xE2\x94\x9C\xE2\x94\x80 Speakers: " << voices.speakers << "\n";
    transcript = transcribe_again(*readable, *input, model, on_segment);
  } else if (*wav) {
    audio::FileSource source(*input);
    transcript = transcriber::transcribe_wav(source, model, {}, on_segment);
  } else {
    transcript = transcribe_with_ffmpeg(path, model, on_segment);
  }
  if (!transcript) {
    return failed(std::move(transcript.error()));
  }
  QM_TRY(start_writing());
  QM_TRY(writer->finish(transcript->duration_ms));
  if (console.product == nullptr) {
    console.out << "\n";
  }
  console.out << "\xE2\x9C\x85 Transcription complete: " << words << " words in " << segments
              << " segments from " << seconds_text(transcript->duration_ms) << " of audio.\n\n";
  return {};
}

}  // namespace cli

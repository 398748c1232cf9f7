// Feeds arbitrary bytes to the WAV reader as a whole file, clusters and
// renders whatever it accepts, as the diarization mode did before it
// streamed, and checks that the streaming clustering, split into the
// smallest units and into pieces, gives the same turns or the same error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "diarizer/diarizer.hpp"

namespace {

bool same_turns(const std::vector<diarizer::SpeakerTurn>& a,
                const std::vector<diarizer::SpeakerTurn>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Floats by their bits, so that NaN levels compare too.
    if (a[i].speaker != b[i].speaker || a[i].start_ms != b[i].start_ms ||
        a[i].end_ms != b[i].end_ms ||
        std::memcmp(&a[i].pitch_hz, &b[i].pitch_hz, sizeof(float)) != 0 ||
        std::memcmp(&a[i].rms, &b[i].rms, sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto wav = diarizer::read_wav_samples_from_memory(bytes);
  std::vector<diarizer::SpeakerTurn> turns;
  if (wav) {
    turns = diarizer::diarize(*wav);
    (void)diarizer::render_timeline(turns);
  }
  const diarizer::StreamOptions splits[] = {
      {.threads = 1, .batch_bytes = 1, .max_batch_bytes = 64},
      {.threads = 1, .batch_bytes = 1, .max_batch_bytes = 64, .positional_reads = false},
      {.threads = 1, .batch_bytes = 3, .max_batch_bytes = 0},
  };
  for (const auto& options : splits) {
    const auto streamed = diarizer::diarize_wav_from_memory(bytes, options);
    if (streamed.has_value() != wav.has_value() ||
        (wav && !same_turns(*streamed, turns)) ||
        (!wav && streamed.error().message != wav.error().message)) {
      std::abort();
    }
  }
  return 0;
}

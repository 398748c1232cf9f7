// Feeds arbitrary bytes to the WAV reader as a whole file, then clusters and
// renders whatever it accepts, as the diarization mode would.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diarizer/diarizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto wav = diarizer::read_wav_samples_from_memory(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (wav) {
    const auto turns =
        diarizer::diarize(wav->sample_rate, wav->samples, wav->missing_samples);
    (void)diarizer::render_timeline(turns);
  }
  return 0;
}

#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/result.hpp"
#include "diarizer/wav_reader.hpp"

// The audio front end of the speech modes: a recording in, mono samples at
// the rate the analysis wants out, in blocks and in bounded memory. Nothing
// here keeps global state; one call per source at a time.
namespace audio {

// Told each block of output samples in order; an error stops the reading and
// is returned as it is.
using BlockObserver = std::function<common::Result<void>(std::span<const float>)>;

// What the recording was before conversion.
struct RecordingInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;  // frames read, each channel's sample once
};

// Reads the WAV file of `source` (every encoding the WAV reader accepts, any
// rate and channel count), mixes each frame to mono as the mean of its
// channels and converts the rate to `output_rate`, handing the samples to
// `on_block` as they come. Fails with the WAV reader's texts for a header it
// rejects, when the sample layout has no conversion, and when the data chunk
// ends before the length it declares (a truncated file).
common::Result<RecordingInfo> read_wav_mono(diarizer::ByteSource& source,
                                            std::uint32_t output_rate,
                                            const BlockObserver& on_block);

}  // namespace audio

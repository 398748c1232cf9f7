#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "audio/wav_reader.hpp"
#include "base/result.hpp"

// The audio front end of the speech modes: a recording in, mono samples at
// the rate the analysis wants out, in blocks and in bounded memory. Nothing
// here keeps global state; one call per source at a time.
namespace audio {

// Told each block of output samples in order; an error stops the reading and
// is returned as it is.
using BlockObserver = std::function<base::Result<void>(std::span<const float>)>;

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
// of a file ends before the length it declares (a truncated file); from a
// pipe, whose writer may not know the length, what arrives is all there is.
base::Result<RecordingInfo> read_wav_mono(audio::ByteSource& source,
                                            std::uint32_t output_rate,
                                            const BlockObserver& on_block);

// Reads 16-bit little-endian mono samples without any header from `source`
// (what a decoder is asked to write on a pipe) and hands them to `on_block`
// as floats. A last odd byte is dropped. Fails when the source does.
base::Result<RecordingInfo> read_pcm16_mono(audio::ByteSource& source,
                                              std::uint32_t sample_rate,
                                              const BlockObserver& on_block);

}  // namespace audio

#include "audio/audio.hpp"

#include <string>
#include <vector>

#include "audio/resampler.hpp"

namespace audio {
namespace {

// Frames converted at a time: small enough for the caches, large enough that
// the per-block work does not show.
constexpr std::size_t kBlockFrames = 4096;

// The WAV reader divides every integer depth but 24 bits by 32768, which
// leaves 8-bit recordings at 1/128 of full scale and lets 32-bit ones reach
// 65536; analysis wants every depth at full scale 1.0. Both factors are
// powers of two, so the product is exact.
float full_scale_factor(audio::Conversion conversion) {
  switch (conversion) {
    case audio::Conversion::kInt8:
      return 256.0F;
    case audio::Conversion::kInt32:
      return 1.0F / 65536.0F;
    default:
      return 1.0F;
  }
}

}  // namespace

base::Result<RecordingInfo> read_wav_mono(audio::ByteSource& source,
                                            std::uint32_t output_rate,
                                            const BlockObserver& on_block) {
  audio::WavReader reader(source);
  // Long recordings reach the speech modes through pipes, and a sox or
  // ffmpeg pipe declares a placeholder length: without this, the program
  // stopped after 2 GiB (18.6 hours at 16 kHz) as if the recording ended
  // there.
  reader.read_placeholder_length_to_end();
  QM_TRY(reader.read_header());
  const audio::WavFormat& format = reader.format();
  RecordingInfo info;
  info.sample_rate = format.sample_rate;
  info.channels = format.channels;
  const audio::Conversion conversion = reader.conversion();
  if (conversion == audio::Conversion::kNone && reader.sample_count() > 0) {
    return base::Error("The wave format of the file is not supported: " +
                         std::to_string(format.bits_per_sample) + "-bit samples in " +
                         std::to_string(format.bytes_per_sample) + "-byte containers");
  }
  if (format.sample_rate == 0) {
    return base::Error("Ill-formed WAVE file: the sample rate is 0");
  }
  const std::size_t channels = format.channels;
  const std::size_t frame_bytes = channels * format.bytes_per_sample;
  std::vector<unsigned char> bytes(kBlockFrames * frame_bytes);
  std::vector<float> mono(kBlockFrames);
  std::vector<float> converted;
  Resampler resampler(format.sample_rate, output_rate);
  std::uint64_t samples_read = 0;
  const auto channel_count = static_cast<float>(channels);
  const float scale = full_scale_factor(conversion);
  for (;;) {
    const std::size_t got = reader.read_data(bytes.data(), kBlockFrames * channels);
    samples_read += got;
    const std::size_t frames = got / channels;
    if (frames == 0) {
      break;
    }
    audio::with_decoder(conversion, [&](auto decoder) {
      using Decoder = decltype(decoder);
      for (std::size_t f = 0; f < frames; ++f) {
        const unsigned char* p = bytes.data() + f * frame_bytes;
        float sum = 0.0F;
        for (std::size_t c = 0; c < channels; ++c) {
          sum += Decoder::at(p + c * Decoder::kSize);
        }
        mono[f] = (channels == 1 ? sum : sum / channel_count) * scale;
      }
    });
    info.frames += frames;
    converted.clear();
    resampler.push(std::span<const float>(mono.data(), frames), converted);
    if (!converted.empty()) {
      QM_TRY(on_block(converted));
    }
  }
  // A writer that streams into a pipe cannot go back to fill in the data
  // chunk's length and declares more than it sends; only a file that ends
  // early has been cut short.
  if (samples_read < reader.sample_count() && source.positional()) {
    return base::Error("the recording is truncated: its data chunk declares " +
                         std::to_string(reader.sample_count()) + " samples, the file holds " +
                         std::to_string(samples_read));
  }
  converted.clear();
  resampler.finish(converted);
  if (!converted.empty()) {
    QM_TRY(on_block(converted));
  }
  return info;
}

base::Result<RecordingInfo> read_pcm16_mono(audio::ByteSource& source,
                                              std::uint32_t sample_rate,
                                              const BlockObserver& on_block) {
  RecordingInfo info;
  info.sample_rate = sample_rate;
  info.channels = 1;
  std::vector<unsigned char> bytes(kBlockFrames * 2);
  std::vector<float> samples;
  std::size_t held = 0;  // a sample's first byte left over from the last read
  for (;;) {
    QM_TRY_ASSIGN(const std::size_t got, source.read(bytes.data() + held, bytes.size() - held));
    if (got == 0) {
      break;
    }
    const std::size_t available = held + got;
    samples.clear();
    for (std::size_t i = 0; i + 1 < available; i += 2) {
      samples.push_back(static_cast<float>(static_cast<std::int16_t>(audio::le16(&bytes[i]))) /
                        audio::kDivisor);
    }
    held = available % 2;
    if (held != 0) {
      bytes[0] = bytes[available - 1];
    }
    info.frames += samples.size();
    if (!samples.empty()) {
      QM_TRY(on_block(samples));
    }
  }
  return info;
}

}  // namespace audio

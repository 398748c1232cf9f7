// Where the diarization's time goes, phase by phase and streamed, on ten minutes of
// synthetic speech-like audio held in memory (so no disk or page cache).
// Whole-process figures against the numpy peer come from compare.sh.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "diarizer/diarizer.hpp"

namespace {

// Builds WAV files in memory and times three paths over them: decoding alone, diarizing samples
// already decoded, and one streamed call that takes the file bytes. Each BM_ function fixes only a
// rate, channel count and sample width and passes them to a shared helper, which makes its input
// before the timed loop so that synthesis is not measured. The helpers also report hours of audio
// per second, which compares formats whose byte counts differ. That figure and the generated
// length both come from kSeconds, so they stay in step.
constexpr int kSeconds = 600;

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out;
}

// Turns of a few seconds alternating between a low and a high buzz, with a
// little deterministic noise; integer samples at full 16- or 24-bit scale.
std::string make_wav(std::uint32_t rate, std::uint16_t channels,
                     std::uint16_t bits) {
  const std::uint16_t size = bits / 8;
  const std::uint64_t frames = std::uint64_t{rate} * kSeconds;
  // The WAV size fields hold 32 bits, so the audio must stay below 4 GiB; 44.1 kHz stereo at 24
  // bits gives 44100 * 600 * 2 * 3 = 158,760,000 bytes.
  const auto data_length = static_cast<std::uint32_t>(frames * channels * size);
  std::string out =
      "RIFF" + le32(36 + data_length) + "WAVE" + "fmt " + le32(16);
  const std::uint16_t align = channels * size;
  const std::uint32_t byte_rate = rate * align;
  // Format tag 1 is integer PCM. These pairs are appended as they lie in memory, which matches the
  // file's byte order only on a little-endian host.
  const std::uint16_t fields[] = {1, channels};
  out.append(reinterpret_cast<const char*>(fields), 4);
  out += le32(rate) + le32(byte_rate);
  const std::uint16_t tail[] = {align, bits};
  out.append(reinterpret_cast<const char*>(tail), 4);
  out += "data" + le32(data_length);
  out.reserve(out.size() + data_length);
  std::uint32_t noise = 12345;
  const float scale = static_cast<float>((1 << (bits - 1)) - 1);
  for (std::uint64_t f = 0; f < frames; ++f) {
    // The divisor is four seconds plus 0 to 2 frames, depending on the current second. At 16 kHz,
    // frame 64000 lies in second 4, so it is divided by 64001 and stays low; frame 64001 starts
    // the first high turn.
    const bool high = (f / (rate * 4 + (f / rate) % 3)) % 2 == 1;
    const float pitch = high ? 210.0F : 120.0F;
    // Time restarts every second to keep the float precise. Both pitches are whole numbers of
    // hertz, so the sine wraps without a jump.
    const float t = static_cast<float>(f % rate) / static_cast<float>(rate);
    for (std::uint16_t c = 0; c < channels; ++c) {
      noise = noise * 1664525U + 1013904223U;
      // The top 24 bits fit a float exactly, giving a jitter from -0.5 up to but not including
      // 0.5.
      const float jitter = static_cast<float>(noise >> 8) / 16777216.0F - 0.5F;
      const float v = 0.3F * std::sin(6.2831853F * pitch * t) + 0.01F * jitter;
      const auto value = static_cast<std::int32_t>(v * scale);
      for (std::uint16_t b = 0; b < size; ++b) {
        // Bytes go out lowest first; the unsigned cast keeps the two's complement pattern, so -2
        // at 16 bits becomes FE FF.
        out += static_cast<char>(
            (static_cast<std::uint32_t>(value) >> (8 * b)) & 0xFF);
      }
    }
  }
  return out;
}

void read_wav(benchmark::State& state, std::uint32_t rate,
              std::uint16_t channels, std::uint16_t bits) {
  const std::string file = make_wav(rate, channels, bits);
  for (auto _ : state) {
    auto wav = diarizer::read_wav_samples_from_memory(file);
    benchmark::DoNotOptimize(wav);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * file.size()));
  // Each iteration adds 600 / 3600, a sixth of an hour, and kIsRate divides the sum by the
  // measured time.
  state.counters["audio_hours_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds / 3600.0,
      benchmark::Counter::kIsRate);
}

void diarize(benchmark::State& state, std::uint32_t rate,
             std::uint16_t channels, std::uint16_t bits) {
  const auto wav =
      diarizer::read_wav_samples_from_memory(make_wav(rate, channels, bits));
  for (auto _ : state) {
    auto turns = diarizer::diarize(*wav);
    benchmark::DoNotOptimize(turns);
  }
  // Counts decoded float samples rather than file bytes, so this throughput is not on the same
  // scale as that of the other two helpers.
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * wav->samples.size() * sizeof(float)));
  state.counters["audio_hours_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds / 3600.0,
      benchmark::Counter::kIsRate);
}

// What the mode runs: reading, converting and clustering in one streaming
// pass, on state.range(0) threads (0: one per usable core).
void diarize_stream(benchmark::State& state, std::uint32_t rate,
                    std::uint16_t channels, std::uint16_t bits) {
  const std::string file = make_wav(rate, channels, bits);
  const diarizer::StreamOptions options{
      .threads = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    auto turns = diarizer::diarize_wav_from_memory(file, options);
    benchmark::DoNotOptimize(turns);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["audio_hours_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds / 3600.0,
      benchmark::Counter::kIsRate);
}

void BM_ReadWav16kMono16(benchmark::State& state) {
  read_wav(state, 16000, 1, 16);
}
void BM_ReadWav44kStereo24(benchmark::State& state) {
  read_wav(state, 44100, 2, 24);
}
void BM_Diarize16kMono(benchmark::State& state) {
  diarize(state, 16000, 1, 16);
}
void BM_Diarize44kStereo(benchmark::State& state) {
  diarize(state, 44100, 2, 24);
}

void BM_DiarizeWavStream16kMono(benchmark::State& state) {
  diarize_stream(state, 16000, 1, 16);
}
void BM_DiarizeWavStream44kStereo(benchmark::State& state) {
  diarize_stream(state, 44100, 2, 24);
}

BENCHMARK(BM_ReadWav16kMono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWav44kStereo24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diarize16kMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diarize44kStereo)->Unit(benchmark::kMillisecond);
// Wall time is needed here: the default CPU time covers the main thread only and would miss work
// done on helper threads.
BENCHMARK(BM_DiarizeWavStream16kMono)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiarizeWavStream44kStereo)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav_reader.hpp"
#include "base/result.hpp"
#include "common/input_file.hpp"

// Speaker diarization: WAV intake, turn clustering and the printed timeline.
// Every function here is pure apart from the input that read_wav_samples and
// diarize_wav read, and may be called from any thread.
namespace diarizer {

// The samples of one WAV file as 32-bit floats, channels left interleaved.
struct WavSamples {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  // The samples the file holds, in file order.
  std::vector<float> samples;
  // Samples the header declares that follow `samples` but could not be read
  // (the file ends early, or the sample layout has no conversion): each one
  // counts as 0.0. They are counted rather than stored so that a small file
  // declaring gigabytes of data cannot make the program allocate them.
  std::uint64_t missing_samples = 0;
};

// Reads and converts the WAV file at `path` (integer PCM of 8, 16, 24 or 32
// bits, 32-bit float, extensible headers). Fails with the platform's
// description when the file cannot be opened or its header cannot be read,
// "Failed to read enough bytes." when the header ends early, "The wave format
// of the file is not supported." for other encodings, and "Ill-formed WAVE
// file: ..." for a header that breaks the format's rules (a sample rate of 0
// included). Problems in the sample data itself are no error.
base::Result<WavSamples> read_wav_samples(const std::string& path);

// The same, over the bytes of a whole WAV file held in memory.
base::Result<WavSamples> read_wav_samples_from_memory(std::string_view bytes);

// One conversational turn of the timeline.
struct SpeakerTurn {
  std::string speaker;  // "Speaker 1" or "Speaker 2"
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  float pitch_hz = 0.0F;
  float rms = 0.0F;  // over the turn's own frames, each mixed to one value
};

// Mixes each frame of the interleaved samples (followed by `trailing_zeros`
// samples of 0.0; a last frame left incomplete is completed with zeros) to
// the mean of its `channels` samples, in 32-bit float, cuts the frames into
// windows of 1.5 s at `sample_rate`, estimates each window's pitch from its
// zero crossings and starts a new turn, alternating between two speakers,
// where the pitch jumps by more than 28 %. Turns are in time order and
// adjoin; each carries the RMS of its own frames (summed in double
// precision). Returns no turns for no samples or a sample rate of 0. Never
// fails.
std::vector<SpeakerTurn> diarize(std::uint32_t sample_rate,
                                 std::uint16_t channels,
                                 std::span<const float> samples,
                                 std::uint64_t trailing_zeros = 0);

// The same over what read_wav_samples returned.
std::vector<SpeakerTurn> diarize(const WavSamples& wav);

// How the streaming clustering splits its work; the defaults suit the
// program, tests shrink them to reach every boundary.
struct StreamOptions {
  // Threads that measure windows, the calling one included; 0 for one per
  // usable core.
  unsigned threads = 0;
  // Packed sample bytes aimed at per unit of work; units hold whole windows.
  std::size_t batch_bytes = std::size_t{1} << 20;
  // Above this, a unit holds fewer windows, and a window larger than this is
  // measured piece by piece on the calling thread.
  std::size_t max_batch_bytes = std::size_t{8} << 20;
  // Where the input can be read at any offset (a regular file, memory), each
  // thread reads the units it measures; otherwise, or when false, the
  // calling thread reads them all in order.
  bool positional_reads = true;
};

// Told each turn, on the calling thread, as soon as it is final: in time
// order.
using TurnObserver = std::function<void(SpeakerTurn)>;

// Told, on the calling thread, how many bytes of the file have been read so
// far and the file's size (0 when unknown, as for a pipe).
using ReadObserver = std::function<void(std::uint64_t read, std::uint64_t total)>;

// Reads the WAV data from `input` front to back and clusters it as it
// arrives, in memory bounded by `options` whatever the input's size: the
// same turns as diarize over read_wav_samples, and the same errors. Fails
// also when memory runs out. Runs worker threads of its own and joins them
// before returning; one call per input at a time.
base::Result<std::vector<SpeakerTurn>> diarize_wav(
    common::InputFile& input, const StreamOptions& options = {},
    const ReadObserver& on_read = {});

// The same, over the bytes of a whole WAV file held in memory.
base::Result<std::vector<SpeakerTurn>> diarize_wav_from_memory(
    std::string_view bytes, const StreamOptions& options = {});

// diarize_wav without the list: each turn goes to `on_turn` as soon as it is
// final, so that memory stays bounded however many turns the recording
// gives. Returns how many turns were handed over. A header that cannot be
// read fails before any turn is.
base::Result<std::uint64_t> stream_turns(common::InputFile& input,
                                           const TurnObserver& on_turn,
                                           const StreamOptions& options = {},
                                           const ReadObserver& on_read = {});

// The same, over the bytes of a whole WAV file held in memory.
base::Result<std::uint64_t> stream_turns_from_memory(
    std::string_view bytes, const TurnObserver& on_turn,
    const StreamOptions& options = {});

// The printed timeline: title, rule, one line per turn, rule.
std::string render_timeline(const std::vector<SpeakerTurn>& turns);

// Diarization by voice.
struct VoiceOptions {
  // How many speakers the recording holds; 0 to find out.
  unsigned speakers = 0;
  // The source holds 16-bit little-endian mono samples at 16 kHz without a
  // header (what a decoder is asked to write), not a WAV file.
  bool raw_pcm16 = false;
};

// The most speakers that VoiceOptions::speakers may name.
inline constexpr unsigned kMaxSpeakers = 64;

struct VoiceDiarization {
  // Stretches of speech in time order, "Speaker N" numbered by first
  // appearance; the same voice keeps its number wherever it comes back.
  // Silence between them belongs to no turn. Each turn carries its mean
  // pitch (0 when none was found) and the RMS of its own samples.
  std::vector<SpeakerTurn> turns;
  unsigned speakers = 0;  // distinct speakers among the turns
};

// Reads the WAV file of `input` (any rate and channel count, mixed to mono),
// finds its speech, describes each short stretch of it by the spectrum and
// pitch of the voice, groups the stretches by voice and places the turn
// boundaries where the voice changes. Memory grows with the recording by a
// few hundred bytes per second of speech; no audio is kept beyond a speech
// segment. Fails with the WAV reader's errors, for a truncated file, and
// when memory runs out. One call per input at a time.
base::Result<VoiceDiarization> diarize_voices(common::InputFile& input,
                                                const VoiceOptions& options = {},
                                                const ReadObserver& on_read = {});

// The same over `source`, which is read front to back once; with
// `options.raw_pcm16`, as headerless samples.
base::Result<VoiceDiarization> diarize_voices(audio::ByteSource& source,
                                                const VoiceOptions& options = {});

// The same, over the bytes of a whole WAV file held in memory.
base::Result<VoiceDiarization> diarize_voices_from_memory(std::string_view bytes,
                                                            const VoiceOptions& options = {});

}  // namespace diarizer

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "audio/noise_reducer.hpp"

// Finds speech in a 16 kHz stream and cuts it at pauses: what the recogniser
// decodes and what the voice diarization describes.
namespace audio {

struct SegmenterOptions {
  // Non-speech this long ends a segment.
  std::uint32_t min_pause_ms = 300;
  // A segment that reaches this length is cut at its quietest moment of the
  // last seconds, so that memory and decoding time per segment stay bounded.
  std::uint32_t max_segment_ms = 20000;
  // Audio kept before the first and after the last speech frame, for the
  // quiet consonants that the detector misses at the edges.
  std::uint32_t pad_ms = 200;
  // After the last speech frame: weak word endings ("them", a falling
  // final syllable) often stay below the detector.
  std::uint32_t tail_ms = 400;
  // Learn the background from the stretches between segments and take it
  // out of each segment's samples (see NoiseReducer). Each segment is
  // cleaned against what was heard up to its end, whatever the size of the
  // blocks given to push().
  bool reduce_noise = false;
};

// A stretch of the recording that holds speech.
struct SpeechSegment {
  std::uint64_t start_sample = 0;  // from the start of the recording
  std::vector<std::int16_t> samples;
};

// Speech detection, frame by frame (10 ms steps over 25 ms windows): a frame
// is speech when it stands out from an adaptive noise floor and is voiced
// (a clear pitch period in its autocorrelation), or when it stands out far.
// Unvoiced noise at a steady level (fans, hiss, pink noise) therefore stays
// out even well above silence. One object per stream, one thread at a time.
class Segmenter {
 public:
  explicit Segmenter(SegmenterOptions options = {});

  // Appends to `out` every segment that the samples so far complete.
  void push(std::span<const float> samples, std::vector<SpeechSegment>& out);
  // Appends the last segment, if speech runs to the end.
  void finish(std::vector<SpeechSegment>& out);

 private:
  struct Frame {
    float energy_db = 0.0F;
    bool voiced = false;
    bool speech = false;
  };
  Frame analyse(std::uint64_t frame) const;
  void step(std::uint64_t frame, const Frame& analysed, std::vector<SpeechSegment>& out);
  void emit(std::uint64_t end_sample, std::vector<SpeechSegment>& out);
  void trim();

  SegmenterOptions options_;
  std::vector<float> buffer_;  // samples from buffer_start_ on
  std::uint64_t buffer_start_ = 0;
  std::uint64_t total_ = 0;       // samples pushed
  std::uint64_t next_frame_ = 0;  // first frame not analysed yet
  float noise_floor_db_ = 0.0F;
  bool floor_set_ = false;
  std::uint64_t onset_frames_ = 0;  // speech frames in a row while idle
  bool in_speech_ = false;
  std::uint64_t segment_start_ = 0;  // sample
  std::uint64_t last_speech_frame_ = 0;
  std::uint64_t speech_frames_ = 0;  // in the current segment
  std::deque<float> recent_energy_db_;  // the last frames' energies, for cuts
  NoiseReducer noise_;
};

}  // namespace audio

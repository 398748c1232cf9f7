#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Takes steady background noise (fans, hiss, hum, a noisy line) out of
// speech before it is decoded: the recogniser's own noise tracking starts
// afresh with every segment and has little to learn from in a short one.
namespace audio {

// A noise power spectrum learned from the stretches of a 16 kHz stream that
// hold no speech, and a Wiener-type gain with a floor that cleans speech
// against it (512-point frames, hop 256, overlap-add). One object per
// stream, one thread at a time; what it learns depends only on the samples
// given and their order.
class NoiseReducer {
 public:
  NoiseReducer();

  // Learns from `samples` that hold no speech, starting at `first_sample` of
  // the stream. Pieces that follow on from each other are taken as one run;
  // a gap starts a new run.
  void learn(std::uint64_t first_sample, std::span<const float> samples);

  // Whether enough noise was heard for clean() to change anything.
  bool ready() const;

  // `samples` cleaned of the noise learned so far; unchanged when nothing
  // was learned yet or when they stand more than 20 dB above the noise,
  // where cleaning costs the recogniser more than it gains. The result has
  // the same length.
  std::vector<float> clean(std::span<const float> samples) const;

 private:
  static constexpr std::size_t kFrame = 512;
  static constexpr std::size_t kBins = kFrame / 2 + 1;
  void learn_frame(const float* frame);

  std::array<float, kBins> noise_{};  // mean power per bin
  float noise_mean_square_ = 0.0F;     // of the samples, averaged alike
  std::uint64_t frames_learned_ = 0;
  std::vector<float> run_;  // the current run's samples not learned from yet
  std::uint64_t run_end_ = 0;  // the stream sample that follows run_
};

}  // namespace audio

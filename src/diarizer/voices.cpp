// Diarization by voice: speech is found with the shared detector, each
// quarter second of it is summed up as statistics of its cepstrum and pitch
// (the audio itself is dropped at once), stretches of 1.5 s are grouped by
// the Bayesian information criterion, and a Viterbi pass over the quarter
// seconds moves the boundaries to where the voice changes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/audio.hpp"
#include "audio/fft_order.hpp"
#include "audio/segmenter.hpp"
#include "audio/wav_reader.hpp"
#include "common/ordered_work_queue.hpp"
#include "diarizer/diarizer.hpp"

namespace diarizer {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kFrame = 400;  // 25 ms
constexpr std::size_t kHop = 160;    // 10 ms
// Twice the frame and more, so that the autocorrelation taken through the
// spectrum does not wrap around for any pitch period.
constexpr std::size_t kFft = 1024;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kMelBands = 24;
constexpr float kMelLow = 100.0F;
constexpr float kMelHigh = 7000.0F;
// Cepstral coefficients 1 to kDims; c0 is the level, which says more about
// the microphone than about the voice.
constexpr std::size_t kDims = 19;
// A block, the unit of the boundaries, is a quarter second: the scoring
// collar of diarization is as wide.
constexpr std::size_t kBlockFrames = 25;
// Stretches of this many blocks are what the clustering compares.
constexpr std::size_t kStretchBlocks = 6;
// A block of speech keeps the frames that reach within this factor of the
// loudest frame of its segment (30 dB): breaths and the detector's padding
// describe no voice.
constexpr double kQuietFactor = 1e-3;
// Pitch between 75 and 400 Hz, by the peak of the autocorrelation.
constexpr std::size_t kMinLag = kRate / 400;
constexpr std::size_t kMaxLag = kRate / 75;
constexpr float kVoicedPeak = 0.5F;
constexpr float kOctaveCost = 0.02F;
// Weight of the model penalty of the information criterion. The classic
// weight of 1 assumes independent frames; overlapping frames of one voice
// are far from that, and split a real voice into several speakers.
constexpr double kLambda = 2.0;
// A variance below this is taken as this: a cluster of a few frames would
// otherwise claim a certainty it does not have.
constexpr double kVarianceFloor = 0.05;
constexpr double kPitchVarianceFloor = 0.002;
// The pitch counts as this many cepstral coefficients: it tells voices apart
// that a synthesiser gives the same vocal tract.
constexpr double kPitchWeight = 2.0;
// Clusters compared all with all at once; longer recordings are clustered
// in groups of this many, and the groups' clusters again.
constexpr std::size_t kGroup = 256;
// Across groups, the most frames a cluster's evidence counts for (10 s of
// voice, about what each voice of a short dialogue has), and the fewest a
// cluster needs for its covariance to be compared at all.
constexpr double kEvidenceCap = 1000.0;
constexpr double kSureFrames = 1000.0;
// The cost, in log-likelihood, of a change of speaker in the Viterbi pass.
constexpr double kSwitchPenalty = 60.0;
constexpr double kPi = 3.14159265358979323846;

// Sufficient statistics of a set of feature vectors.
// Sufficient statistics of a set of frames: their cepstra, and the log
// pitch of the voiced ones.
template <typename T>
struct Stats {
  T n = 0;
  std::array<T, kDims> sum{};
  std::array<T, kDims> square{};
  T voiced = 0;
  T pitch = 0;
  T pitch_square = 0;

  template <typename U>
  void add(const Stats<U>& other) {
    n += static_cast<T>(other.n);
    for (std::size_t d = 0; d < kDims; ++d) {
      sum[d] += static_cast<T>(other.sum[d]);
      square[d] += static_cast<T>(other.square[d]);
    }
    voiced += static_cast<T>(other.voiced);
    pitch += static_cast<T>(other.pitch);
    pitch_square += static_cast<T>(other.pitch_square);
  }
};

constexpr std::size_t kPairs = kDims * (kDims + 1) / 2;

// What the clustering compares: the statistics of a full covariance, which
// tells voices apart by how their coefficients move together, and of the
// log pitch.
template <typename T>
struct Scatter {
  T n = 0;
  std::array<T, kDims> sum{};
  std::array<T, kPairs> cross{};  // upper triangle, row by row
  T voiced = 0;
  T pitch = 0;
  T pitch_square = 0;

  void add_frame(const std::array<float, kDims>& x) {
    n += 1;
    std::size_t k = 0;
    for (std::size_t i = 0; i < kDims; ++i) {
      sum[i] += static_cast<T>(x[i]);
      for (std::size_t j = i; j < kDims; ++j) {
        cross[k++] += static_cast<T>(x[i]) * static_cast<T>(x[j]);
      }
    }
  }

  template <typename U>
  void add(const Scatter<U>& other) {
    n += static_cast<T>(other.n);
    for (std::size_t d = 0; d < kDims; ++d) {
      sum[d] += static_cast<T>(other.sum[d]);
    }
    for (std::size_t k = 0; k < kPairs; ++k) {
      cross[k] += static_cast<T>(other.cross[k]);
    }
    voiced += static_cast<T>(other.voiced);
    pitch += static_cast<T>(other.pitch);
    pitch_square += static_cast<T>(other.pitch_square);
  }
};

// A quarter second of speech, all that is kept of it.
struct Block {
  std::uint64_t start = 0;  // sample
  std::uint32_t length = 0;  // samples
  std::uint32_t segment = 0;
  // The span of the frames loud enough to describe the voice, in samples
  // from `start`; empty when there are none.
  std::uint32_t voice_begin = 0;
  std::uint32_t voice_end = 0;
  Stats<float> stats;
  double energy = 0.0;  // sum of squares of the samples
  float voiced = 0.0F;
  float pitch_sum = 0.0F;  // Hz, over voiced frames
};

// About 1.5 s of speech: kStretchBlocks blocks of one segment.
struct Stretch {
  std::size_t first_block = 0;
  std::size_t blocks = 0;
  Scatter<float> scatter;
};

// Tables of the cepstrum, made once per run.
class Cepstrum {
 public:
  Cepstrum() {
    window_.resize(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) {
      window_[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * static_cast<double>(i) /
                                                              static_cast<double>(kFrame - 1)));
    }
    // The window's own autocorrelation, which the frame's is divided by so
    // that a longer period is not taken for a weaker one.
    window_correlation_.resize(kMaxLag + 1);
    for (std::size_t lag = 0; lag <= kMaxLag; ++lag) {
      double sum = 0.0;
      for (std::size_t i = 0; i + lag < kFrame; ++i) {
        sum += static_cast<double>(window_[i]) * static_cast<double>(window_[i + lag]);
      }
      window_correlation_[lag] = static_cast<float>(sum);
    }
    // The twiddle factors of each stage of the transform in the order its
    // butterflies use them: the stage of blocks of `size` takes every
    // (kFft / size)-th factor of the full circle.
    cos_.reserve(kFft);
    sin_.reserve(kFft);
    for (std::size_t size = 2; size <= kFft; size *= 2) {
      for (std::size_t k = 0; k < size / 2; ++k) {
        const double angle =
            -2.0 * kPi * static_cast<double>(k * (kFft / size)) / static_cast<double>(kFft);
        cos_.push_back(static_cast<float>(std::cos(angle)));
        sin_.push_back(static_cast<float>(std::sin(angle)));
      }
    }
    reversed_ = audio::bit_reversed_order(kFft);
    const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    const double low = mel(static_cast<double>(kMelLow));
    const double high = mel(static_cast<double>(kMelHigh));
    std::array<double, kMelBands + 2> edges{};
    for (std::size_t m = 0; m < edges.size(); ++m) {
      edges[m] = hz(low + (high - low) * static_cast<double>(m) / (kMelBands + 1)) *
                 static_cast<double>(kFft) / kRate;
    }
    filters_.assign(kMelBands * kBins, 0.0F);
    for (std::size_t m = 0; m < kMelBands; ++m) {
      for (std::size_t k = 0; k < kBins; ++k) {
        const auto bin = static_cast<double>(k);
        double weight = 0.0;
        if (bin > edges[m] && bin <= edges[m + 1]) {
          weight = (bin - edges[m]) / (edges[m + 1] - edges[m]);
        } else if (bin > edges[m + 1] && bin < edges[m + 2]) {
          weight = (edges[m + 2] - bin) / (edges[m + 2] - edges[m + 1]);
        }
        filters_[m * kBins + k] = static_cast<float>(weight);
      }
    }
    // Each band's sum runs over its own bins only; the others weigh 0 and
    // would add exact zeros.
    for (std::size_t m = 0; m < kMelBands; ++m) {
      const float* weights = filters_.data() + m * kBins;
      std::size_t first = 0;
      while (first < kBins && weights[first] == 0.0F) {
        ++first;
      }
      std::size_t last = kBins;
      while (last > first && weights[last - 1] == 0.0F) {
        --last;
      }
      band_bins_[m] = {first, last};
    }
    dct_.resize(kDims * kMelBands);
    for (std::size_t j = 0; j < kDims; ++j) {
      for (std::size_t m = 0; m < kMelBands; ++m) {
        dct_[j * kMelBands + m] = static_cast<float>(
            std::cos(kPi * static_cast<double>(j + 1) * (static_cast<double>(m) + 0.5) /
                     kMelBands));
      }
    }
  }

  // The cepstral coefficients of the frame at `x` (kFrame samples) into
  // `out`; returns the pitch in Hz, 0 for an unvoiced frame.
  float analyse(const float* x, std::array<float, kDims>& out) {
    float mean = 0.0F;
    for (std::size_t i = 0; i < kFrame; ++i) {
      mean += x[i];
    }
    mean /= static_cast<float>(kFrame);
    re_.fill(0.0F);
    im_.fill(0.0F);
    float previous = x[0] - mean;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const float centred = x[i] - mean;
      re_[reversed_[i]] = (centred - 0.97F * previous) * window_[i];
      previous = centred;
    }
    transform();
    for (std::size_t k = 0; k < kBins; ++k) {
      power_[k] = re_[k] * re_[k] + im_[k] * im_[k];
    }
    std::array<float, kMelBands> bands{};
    for (std::size_t m = 0; m < kMelBands; ++m) {
      float sum = 0.0F;
      const float* weights = filters_.data() + m * kBins;
      for (std::size_t k = band_bins_[m].first; k < band_bins_[m].second; ++k) {
        sum += weights[k] * power_[k];
      }
      bands[m] = std::log(sum + 1e-8F);
    }
    for (std::size_t j = 0; j < kDims; ++j) {
      float sum = 0.0F;
      const float* basis = dct_.data() + j * kMelBands;
      for (std::size_t m = 0; m < kMelBands; ++m) {
        sum += basis[m] * bands[m];
      }
      out[j] = sum;
    }
    // The autocorrelation: the transform of the power spectrum, which is
    // real and even, so the forward transform serves.
    im_.fill(0.0F);
    for (std::size_t k = 0; k < kFft; ++k) {
      const std::size_t bin = k < kBins ? k : kFft - k;
      re_[reversed_[k]] = power_[bin];
    }
    transform();
    const float zero = re_[0];
    std::size_t best = 0;
    float peak = 0.0F;
    if (zero > 0.0F) {
      for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        const float value = re_[lag] / zero * window_correlation_[0] /
                            window_correlation_[lag];
        // A slight cost per octave keeps the period from being taken for
        // twice itself, whose peak is as high in a steady voice.
        const float score = value - kOctaveCost * std::log2(static_cast<float>(lag) /
                                                            static_cast<float>(kMinLag));
        if (score > peak) {
          peak = score;
          best = lag;
        }
      }
    }
    return peak > kVoicedPeak ? static_cast<float>(kRate) / static_cast<float>(best) : 0.0F;
  }

 private:
  // In place, on input already in bit-reversed order. Real and imaginary
  // parts live apart, so that neighbouring butterflies fill a vector.
  void transform() {
    const float* twiddle_re = cos_.data();
    const float* twiddle_im = sin_.data();
    for (std::size_t size = 2; size <= kFft; size *= 2) {
      const std::size_t half = size / 2;
      for (std::size_t start = 0; start < kFft; start += size) {
        float* a_re = re_.data() + start;
        float* a_im = im_.data() + start;
        float* b_re = a_re + half;
        float* b_im = a_im + half;
        std::size_t k = 0;
#if defined(__SSE2__)
        // Four butterflies to an instruction, each computed as below.
        for (; k + 4 <= half; k += 4) {
          const __m128 w_re = _mm_loadu_ps(twiddle_re + k);
          const __m128 w_im = _mm_loadu_ps(twiddle_im + k);
          const __m128 x_re = _mm_loadu_ps(b_re + k);
          const __m128 x_im = _mm_loadu_ps(b_im + k);
          const __m128 y_re = _mm_loadu_ps(a_re + k);
          const __m128 y_im = _mm_loadu_ps(a_im + k);
          const __m128 t_re = _mm_sub_ps(_mm_mul_ps(w_re, x_re), _mm_mul_ps(w_im, x_im));
          const __m128 t_im = _mm_add_ps(_mm_mul_ps(w_re, x_im), _mm_mul_ps(w_im, x_re));
          _mm_storeu_ps(b_re + k, _mm_sub_ps(y_re, t_re));
          _mm_storeu_ps(b_im + k, _mm_sub_ps(y_im, t_im));
          _mm_storeu_ps(a_re + k, _mm_add_ps(y_re, t_re));
          _mm_storeu_ps(a_im + k, _mm_add_ps(y_im, t_im));
        }
#endif
        for (; k < half; ++k) {
          const float w_re = twiddle_re[k];
          const float w_im = twiddle_im[k];
          const float t_re = w_re * b_re[k] - w_im * b_im[k];
          const float t_im = w_re * b_im[k] + w_im * b_re[k];
          b_re[k] = a_re[k] - t_re;
          b_im[k] = a_im[k] - t_im;
          a_re[k] += t_re;
          a_im[k] += t_im;
        }
      }
      twiddle_re += half;
      twiddle_im += half;
    }
  }

  std::vector<float> window_;
  std::vector<float> window_correlation_;
  std::vector<float> cos_;
  std::vector<float> sin_;
  std::vector<std::size_t> reversed_;
  std::vector<float> filters_;
  std::array<std::pair<std::size_t, std::size_t>, kMelBands> band_bins_{};
  std::vector<float> dct_;
  std::array<float, kFft> re_{};
  std::array<float, kFft> im_{};
  std::array<float, kBins> power_{};
};

// Turns speech segments into blocks as they come.
class Describer {
 public:
  void add(const audio::SpeechSegment& segment) {
    const std::size_t length = segment.samples.size();
    if (length < kFrame) {
      return;
    }
    samples_.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
      samples_[i] = static_cast<float>(segment.samples[i]) / 32767.0F;
    }
    const std::size_t frames = (length - kFrame) / kHop + 1;
    features_.resize(frames);
    pitches_.resize(frames);
    energies_.resize(frames);
    double loudest = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
      const float* x = samples_.data() + f * kHop;
      double energy = 0.0;
      for (std::size_t i = 0; i < kFrame; ++i) {
        energy += static_cast<double>(x[i]) * static_cast<double>(x[i]);
      }
      energies_[f] = energy;
      loudest = std::max(loudest, energy);
      pitches_[f] = cepstrum_.analyse(x, features_[f]);
    }
    const double quiet = loudest * kQuietFactor;
    const auto segment_index = static_cast<std::uint32_t>(segments_++);
    for (std::size_t first = 0; first < frames; first += kBlockFrames) {
      Block block;
      block.start = segment.start_sample + first * kHop;
      block.segment = segment_index;
      const std::size_t last = std::min(frames, first + kBlockFrames);
      // The last block runs to the segment's end.
      const std::size_t end = last == frames ? length : last * kHop;
      block.length = static_cast<std::uint32_t>(end - first * kHop);
      for (std::size_t i = first * kHop; i < end; ++i) {
        block.energy += static_cast<double>(samples_[i]) * static_cast<double>(samples_[i]);
      }
      bool any = false;
      for (std::size_t f = first; f < last; ++f) {
        if (energies_[f] < quiet || energies_[f] <= 0.0) {
          continue;
        }
        const auto offset = static_cast<std::uint32_t>((f - first) * kHop);
        if (!any) {
          block.voice_begin = offset;
          any = true;
        }
        block.voice_end = std::min(block.length, offset + static_cast<std::uint32_t>(kFrame));
        block.stats.n += 1.0F;
        for (std::size_t d = 0; d < kDims; ++d) {
          const float value = features_[f][d];
          block.stats.sum[d] += value;
          block.stats.square[d] += value * value;
        }
        if (pitches_[f] > 0.0F) {
          block.voiced += 1.0F;
          block.pitch_sum += pitches_[f];
          const float log_pitch = std::log(pitches_[f]);
          block.stats.voiced += 1.0F;
          block.stats.pitch += log_pitch;
          block.stats.pitch_square += log_pitch * log_pitch;
        }
      }
      blocks_.push_back(block);
    }
    // Stretches of kStretchBlocks blocks; a short rest joins the one before.
    const std::size_t block_count = (frames + kBlockFrames - 1) / kBlockFrames;
    const std::size_t first_block = blocks_.size() - block_count;
    for (std::size_t first = 0; first < block_count;) {
      std::size_t last = std::min(block_count, first + kStretchBlocks);
      if (last < block_count && block_count - last < kStretchBlocks / 2) {
        last = block_count;
      }
      Stretch stretch;
      stretch.first_block = first_block + first;
      stretch.blocks = last - first;
      for (std::size_t f = first * kBlockFrames; f < std::min(frames, last * kBlockFrames); ++f) {
        if (energies_[f] < quiet || energies_[f] <= 0.0) {
          continue;
        }
        stretch.scatter.add_frame(features_[f]);
        if (pitches_[f] > 0.0F) {
          const float log_pitch = std::log(pitches_[f]);
          stretch.scatter.voiced += 1.0F;
          stretch.scatter.pitch += log_pitch;
          stretch.scatter.pitch_square += log_pitch * log_pitch;
        }
      }
      stretches_.push_back(stretch);
      first = last;
    }
  }

  std::deque<Block>& blocks() { return blocks_; }
  std::deque<Stretch>& stretches() { return stretches_; }

 private:
  Cepstrum cepstrum_;
  std::vector<float> samples_;
  std::vector<std::array<float, kDims>> features_;
  std::vector<float> pitches_;
  std::vector<double> energies_;
  std::deque<Block> blocks_;
  std::deque<Stretch> stretches_;
  std::size_t segments_ = 0;
};

// A diagonal Gaussian fitted to statistics, with what the criterion needs.
struct Gaussian {
  std::array<double, kDims> mean{};
  std::array<double, kDims> variance{};
  double log_det = 0.0;  // sum of the log variances
  double pitch_mean = 0.0;
  double pitch_variance = 1.0;

  explicit Gaussian(const Stats<double>& stats) {
    const double n = std::max(stats.n, 1.0);
    for (std::size_t d = 0; d < kDims; ++d) {
      mean[d] = stats.sum[d] / n;
      variance[d] = std::max(stats.square[d] / n - mean[d] * mean[d], kVarianceFloor);
      log_det += std::log(variance[d]);
    }
    if (stats.voiced > 0.0) {
      pitch_mean = stats.pitch / stats.voiced;
      pitch_variance = std::max(stats.pitch_square / stats.voiced - pitch_mean * pitch_mean,
                                kPitchVarianceFloor);
    }
  }

  // The log-likelihood of the frames that `stats` sums up.
  double log_likelihood(const Stats<float>& stats) const {
    const auto n = static_cast<double>(stats.n);
    double total = n * (log_det + static_cast<double>(kDims) * std::log(2.0 * kPi));
    for (std::size_t d = 0; d < kDims; ++d) {
      const auto sum = static_cast<double>(stats.sum[d]);
      const auto square = static_cast<double>(stats.square[d]);
      total += (square - 2.0 * mean[d] * sum + n * mean[d] * mean[d]) / variance[d];
    }
    const auto voiced = static_cast<double>(stats.voiced);
    total += kPitchWeight *
             (voiced * std::log(2.0 * kPi * pitch_variance) +
              (static_cast<double>(stats.pitch_square) -
               2.0 * pitch_mean * static_cast<double>(stats.pitch) +
               voiced * pitch_mean * pitch_mean) /
                  pitch_variance);
    return -0.5 * total;
  }
};

// The part of the criterion a set contributes: its frames times the log
// determinant of its covariance, the pitch weighed in.
double spread_of(const Scatter<double>& scatter) {
  const double n = std::max(scatter.n, 1.0);
  std::array<double, kDims> mean{};
  for (std::size_t d = 0; d < kDims; ++d) {
    mean[d] = scatter.sum[d] / n;
  }
  // The covariance, then its Cholesky factor in place, lower triangle.
  std::array<double, kDims * kDims> a{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < kDims; ++i) {
    for (std::size_t j = i; j < kDims; ++j) {
      const double value = scatter.cross[k++] / n - mean[i] * mean[j];
      a[j * kDims + i] = value;
    }
    a[i * kDims + i] += kVarianceFloor;
  }
  double log_det = 0.0;
  for (std::size_t j = 0; j < kDims; ++j) {
    double pivot = a[j * kDims + j];
    for (std::size_t p = 0; p < j; ++p) {
      pivot -= a[j * kDims + p] * a[j * kDims + p];
    }
    // Rounding can leave a tiny or negative pivot where the floor should
    // have kept it away; take the floor.
    pivot = std::max(pivot, kVarianceFloor);
    const double root = std::sqrt(pivot);
    log_det += std::log(pivot);
    a[j * kDims + j] = root;
    for (std::size_t i = j + 1; i < kDims; ++i) {
      double value = a[i * kDims + j];
      for (std::size_t p = 0; p < j; ++p) {
        value -= a[i * kDims + p] * a[j * kDims + p];
      }
      a[i * kDims + j] = value / root;
    }
  }
  double pitch_variance = 1.0;
  if (scatter.voiced > 0.0) {
    const double pitch_mean = scatter.pitch / scatter.voiced;
    pitch_variance = std::max(scatter.pitch_square / scatter.voiced - pitch_mean * pitch_mean,
                              kPitchVarianceFloor);
  }
  return scatter.n * log_det + kPitchWeight * scatter.voiced * std::log(pitch_variance);
}

// How much better one model explains two sets than two models do, with the
// penalty for the extra model: below 0, the sets are one voice.
double delta_bic(const Scatter<double>& a, double spread_a, const Scatter<double>& b,
                 double spread_b) {
  Scatter<double> both = a;
  both.add(b);
  const double gain = 0.5 * (spread_of(both) - spread_a - spread_b);
  const double parameters = static_cast<double>(kDims + kPairs) + 2.0;
  const double penalty = kLambda * 0.5 * parameters * std::log(std::max(both.n, 2.0));
  return gain - penalty;
}

struct Cluster {
  Scatter<double> stats;
  double spread = 0.0;
  std::size_t root = 0;  // a stretch of the cluster, for the union-find
};

Scatter<double> scaled(const Scatter<double>& scatter, double weight) {
  Scatter<double> result = scatter;
  result.n *= weight;
  for (double& value : result.sum) {
    value *= weight;
  }
  for (double& value : result.cross) {
    value *= weight;
  }
  result.voiced *= weight;
  result.pitch *= weight;
  result.pitch_square *= weight;
  return result;
}

// The criterion between two clusters, each counting as at most `cap` frames
// (0: as many as it has). Scaling a cluster keeps its mean and covariance,
// and its spread scales with it.
double capped_delta_bic(const Cluster& a, const Cluster& b, double cap) {
  if (cap <= 0.0 || (a.stats.n <= cap && b.stats.n <= cap)) {
    return delta_bic(a.stats, a.spread, b.stats, b.spread);
  }
  const double wa = std::min(1.0, cap / a.stats.n);
  const double wb = std::min(1.0, cap / b.stats.n);
  return delta_bic(scaled(a.stats, wa), a.spread * wa, scaled(b.stats, wb), b.spread * wb);
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Merges the closest pair of `clusters` while the criterion calls them one
// voice, or, with `target` above 0, until `target` remain.
void agglomerate(std::vector<Cluster>& clusters, std::vector<std::size_t>& parent,
                 std::size_t target, double cap = 0.0) {
  const std::size_t m = clusters.size();
  if (m < 2) {
    return;
  }
  const auto compare = [&](std::size_t i, std::size_t j) {
    return capped_delta_bic(clusters[i], clusters[j], cap);
  };
  std::vector<double> distance(m * m, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      distance[i * m + j] = compare(i, j);
    }
  }
  std::vector<bool> alive(m, true);
  std::size_t count = m;
  while (count > 1) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t bi = 0;
    std::size_t bj = 0;
    for (std::size_t i = 0; i < m; ++i) {
      if (!alive[i]) {
        continue;
      }
      for (std::size_t j = i + 1; j < m; ++j) {
        if (alive[j] && distance[i * m + j] < best) {
          best = distance[i * m + j];
          bi = i;
          bj = j;
        }
      }
    }
    const bool wanted = target > 0 ? count > target : best < 0.0;
    if (!wanted || !std::isfinite(best)) {
      break;
    }
    clusters[bi].stats.add(clusters[bj].stats);
    clusters[bi].spread = spread_of(clusters[bi].stats);
    parent[find_root(parent, clusters[bj].root)] = find_root(parent, clusters[bi].root);
    alive[bj] = false;
    --count;
    for (std::size_t k = 0; k < m; ++k) {
      if (k == bi || !alive[k]) {
        continue;
      }
      const std::size_t lo = std::min(k, bi);
      const std::size_t hi = std::max(k, bi);
      distance[lo * m + hi] = compare(lo, hi);
    }
  }
  std::vector<Cluster> kept;
  for (std::size_t i = 0; i < m; ++i) {
    if (alive[i]) {
      kept.push_back(std::move(clusters[i]));
    }
  }
  clusters = std::move(kept);
}

// Merges the clusters that groups formed on their own, across the groups:
// while the criterion calls two of them one voice, or until `target`
// remain, and then until at most `most` remain (0: no limit).
//
// Two things set this level apart from the groups' own. The evidence of a
// cluster counts up to kEvidenceCap frames only: the criterion's gain grows
// with the frames, its penalty with their logarithm, and one Gaussian
// describes a voice only so well, so that the large clusters of one voice
// that several groups form would be told apart for their size alone. And a
// cluster of fewer than kSureFrames frames holds too little to fit a full
// covariance, which then fits its own few frames far better than any voice
// does: the criterion would keep it apart from everything. It joins the
// cluster the criterion finds closest instead.
void merge_across_groups(std::vector<Cluster>& clusters, std::vector<std::size_t>& parent,
                         std::size_t target, std::size_t most) {
  std::vector<Cluster> sure;
  std::vector<Cluster> slight;
  for (Cluster& cluster : clusters) {
    (cluster.stats.n >= kSureFrames ? sure : slight).push_back(std::move(cluster));
  }
  // Too few sure ones for the count asked (or none at all): the largest of
  // the others count as sure.
  std::sort(slight.begin(), slight.end(),
            [](const Cluster& a, const Cluster& b) { return a.stats.n > b.stats.n; });
  const std::size_t wanted = sure.empty() ? slight.size() : target;
  std::size_t promoted = 0;
  while (sure.size() < wanted && promoted < slight.size()) {
    sure.push_back(std::move(slight[promoted++]));
  }
  agglomerate(sure, parent, target, kEvidenceCap);
  if (most > 0 && sure.size() > most) {
    agglomerate(sure, parent, most, kEvidenceCap);
  }
  for (std::size_t s = promoted; s < slight.size(); ++s) {
    std::size_t nearest = 0;
    double closest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < sure.size(); ++i) {
      const double distance = capped_delta_bic(sure[i], slight[s], kEvidenceCap);
      if (distance < closest) {
        closest = distance;
        nearest = i;
      }
    }
    Cluster& into = sure[nearest];
    into.stats.add(slight[s].stats);
    into.spread = spread_of(into.stats);
    parent[find_root(parent, slight[s].root)] = find_root(parent, into.root);
  }
  clusters = std::move(sure);
}

// Groups the stretches by voice; returns each stretch's cluster, numbered
// from 0, and the number of clusters.
std::pair<std::vector<std::size_t>, std::size_t> cluster_stretches(
    const std::deque<Stretch>& stretches, unsigned speakers) {
  std::vector<std::size_t> parent(stretches.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  const std::size_t target = speakers;
  // Groups of neighbours in time first: a voice usually goes on for a
  // while, so most merges happen inside a group, and the groups' clusters,
  // each already well estimated, are then compared across the recording.
  // Only a group's stretches are widened to double precision at a time, and
  // the clusters carried from group to group stay few: when they grow past
  // a group's worth, they are merged across the groups so far.
  std::vector<Cluster> clusters;
  const bool grouped = stretches.size() > kGroup;
  for (std::size_t first = 0; first < stretches.size(); first += kGroup) {
    const std::size_t last = grouped ? std::min(stretches.size(), first + kGroup)
                                     : stretches.size();
    std::vector<Cluster> group;
    for (std::size_t i = first; i < last; ++i) {
      Scatter<double> scatter;
      scatter.add(stretches[i].scatter);
      group.push_back({scatter, spread_of(scatter), i});
    }
    if (grouped) {
      const std::size_t size = group.size();
      agglomerate(group, parent, 0);
      if (group.size() == size && target > 0 && size > 1) {
        // Distinct voices all, but fewer were asked for: halve the group.
        agglomerate(group, parent, (size + 1) / 2);
      }
    }
    for (Cluster& cluster : group) {
      clusters.push_back(std::move(cluster));
    }
    if (grouped && clusters.size() > kGroup) {
      // More distinct voices than one comparison of all with all can take
      // in bounded memory: the closest are merged all the same.
      merge_across_groups(clusters, parent, 0, kGroup / 2);
    }
  }
  if (grouped) {
    merge_across_groups(clusters, parent, target, 0);
  } else {
    agglomerate(clusters, parent, target);
  }
  std::vector<std::size_t> label_of_root(stretches.size(), 0);
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    label_of_root[find_root(parent, clusters[c].root)] = c;
  }
  std::vector<std::size_t> labels(stretches.size());
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    labels[i] = label_of_root[find_root(parent, i)];
  }
  return {std::move(labels), clusters.size()};
}

// Labels each block with the most likely voice, a change of voice costing
// kSwitchPenalty, segment by segment.
std::vector<std::size_t> resegment(const std::deque<Block>& blocks,
                                   const std::vector<Gaussian>& voices,
                                   const std::vector<std::size_t>& initial) {
  const std::size_t k = voices.size();
  std::vector<std::size_t> labels(blocks.size());
  std::vector<double> score(k);
  std::vector<double> next(k);
  std::vector<std::uint32_t> from;
  std::size_t i = 0;
  while (i < blocks.size()) {
    std::size_t end = i;
    while (end < blocks.size() && blocks[end].segment == blocks[i].segment) {
      ++end;
    }
    const std::size_t length = end - i;
    from.assign(length * k, 0);
    for (std::size_t s = 0; s < k; ++s) {
      // A slight lead for the clustering's answer settles blocks that no
      // model explains better.
      score[s] = voices[s].log_likelihood(blocks[i].stats) + (s == initial[i] ? 1e-6 : 0.0);
    }
    for (std::size_t t = 1; t < length; ++t) {
      const std::size_t best_previous = static_cast<std::size_t>(
          std::max_element(score.begin(), score.end()) - score.begin());
      for (std::size_t s = 0; s < k; ++s) {
        const double stay = score[s];
        const double change = score[best_previous] - kSwitchPenalty;
        std::size_t origin = s;
        double value = stay;
        if (change > stay) {
          origin = best_previous;
          value = change;
        }
        from[t * k + s] = static_cast<std::uint32_t>(origin);
        next[s] = value + voices[s].log_likelihood(blocks[i + t].stats);
      }
      std::swap(score, next);
    }
    auto state = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) -
                                          score.begin());
    for (std::size_t t = length; t-- > 0;) {
      labels[i + t] = state;
      state = from[t * k + state];
    }
    i = end;
  }
  return labels;
}

std::uint64_t to_ms(std::uint64_t sample) { return sample * 1000U / kRate; }

VoiceDiarization make_turns(const std::deque<Block>& blocks,
                            const std::vector<std::size_t>& labels) {
  VoiceDiarization result;
  std::vector<unsigned> number;  // by cluster, 0 until it speaks
  const auto speaker_of = [&](std::size_t label) {
    if (label >= number.size()) {
      number.resize(label + 1, 0);
    }
    if (number[label] == 0) {
      number[label] = ++result.speakers;
    }
    return number[label];
  };
  std::size_t i = 0;
  while (i < blocks.size()) {
    if (blocks[i].voice_end <= blocks[i].voice_begin) {
      ++i;
      continue;
    }
    // A turn: blocks of one voice in a row, within one segment, none of
    // them without voice.
    std::size_t end = i + 1;
    while (end < blocks.size() && blocks[end].segment == blocks[i].segment &&
           labels[end] == labels[i] && blocks[end].voice_end > blocks[end].voice_begin) {
      ++end;
    }
    double energy = 0.0;
    std::uint64_t samples = 0;
    float voiced = 0.0F;
    float pitch = 0.0F;
    for (std::size_t b = i; b < end; ++b) {
      energy += blocks[b].energy;
      samples += blocks[b].length;
      voiced += blocks[b].voiced;
      pitch += blocks[b].pitch_sum;
    }
    SpeakerTurn turn;
    turn.speaker = "Speaker " + std::to_string(speaker_of(labels[i]));
    // A turn that follows one of another voice in the same segment starts
    // where the block does; at a pause, where the voice does.
    const bool joined_before = i > 0 && blocks[i - 1].segment == blocks[i].segment &&
                               blocks[i - 1].voice_end > blocks[i - 1].voice_begin;
    const bool joined_after = end < blocks.size() && blocks[end].segment == blocks[i].segment &&
                              blocks[end].voice_end > blocks[end].voice_begin;
    turn.start_ms = to_ms(blocks[i].start + (joined_before ? 0 : blocks[i].voice_begin));
    turn.end_ms = to_ms(blocks[end - 1].start +
                        (joined_after ? blocks[end - 1].length : blocks[end - 1].voice_end));
    turn.pitch_hz = voiced > 0.0F ? pitch / voiced : 0.0F;
    turn.rms = samples == 0 ? 0.0F
                            : static_cast<float>(std::sqrt(energy / static_cast<double>(samples)));
    if (turn.end_ms > turn.start_ms) {
      result.turns.push_back(std::move(turn));
    }
    i = end;
  }
  return result;
}

VoiceDiarization diarize_blocks(const std::deque<Block>& blocks,
                                const std::deque<Stretch>& stretches, unsigned speakers) {
  if (blocks.empty()) {
    return {};
  }
  auto [stretch_labels, count] = cluster_stretches(stretches, speakers);
  std::vector<std::size_t> initial(blocks.size(), 0);
  std::vector<Stats<double>> sums(count);
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    for (std::size_t b = 0; b < stretches[s].blocks; ++b) {
      initial[stretches[s].first_block + b] = stretch_labels[s];
      sums[stretch_labels[s]].add(blocks[stretches[s].first_block + b].stats);
    }
  }
  std::vector<Gaussian> voices;
  voices.reserve(count);
  for (const auto& sum : sums) {
    voices.emplace_back(sum);
  }
  return make_turns(blocks, resegment(blocks, voices, initial));
}

// Describes segments on a thread of its own while the calling thread reads
// and finds the next ones; a short queue bounds the audio held.
class DescribingThread {
 public:
  DescribingThread() = default;
  DescribingThread(const DescribingThread&) = delete;
  DescribingThread& operator=(const DescribingThread&) = delete;

  // Waits while the queue is full; once the describer has failed, drops
  // `segment`.
  void push(audio::SpeechSegment segment) {
    while (queue_.full() && !failure_) {
      take();
    }
    if (failure_) {
      return;
    }
    queue_.submit([this, segment = std::move(segment)](std::size_t) {
      describer_.add(segment);
      return true;
    });
  }

  // Waits for every segment to be described; rethrows what the thread met.
  Describer& finish() {
    while (!queue_.empty() && !failure_) {
      take();
    }
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    return describer_;
  }

 private:
  // Segments waiting besides the one being described.
  static constexpr std::size_t kQueued = 4;

  void take() {
    try {
      queue_.take();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  Describer describer_;
  std::exception_ptr failure_;
  // Last: it is gone, its thread joined, before the describer. Segments go
  // to the describer one at a time, in order, on its one thread (or on this
  // one, when no thread is to be had).
  common::OrderedWorkQueue<bool> queue_{1, kQueued + 1, common::CallerHelps::kNo};
};

// Passes reads through, telling the caller how far the input has been read.
class ReportingSource final : public audio::ByteSource {
 public:
  ReportingSource(audio::ByteSource& source, const ReadObserver& on_read, std::uint64_t total)
      : source_(source), on_read_(on_read), total_(total) {}

  base::Result<std::size_t> read(unsigned char* buffer, std::size_t size) override {
    QM_TRY_ASSIGN(const std::size_t got, source_.read(buffer, size));
    done_ += got;
    on_read_(done_, total_);
    return got;
  }
  std::optional<std::uint64_t> remaining() const override { return source_.remaining(); }
  bool positional() const override { return source_.positional(); }

 private:
  audio::ByteSource& source_;
  const ReadObserver& on_read_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

base::Result<VoiceDiarization> diarize_source(audio::ByteSource& source,
                                              const VoiceOptions& options) {
  try {
    audio::SegmenterOptions segmenting;
    // Only the voice itself is wanted: the padding that keeps a word's
    // quiet edges for the recogniser would count as speech here.
    segmenting.pad_ms = 50;
    segmenting.tail_ms = 100;
    audio::Segmenter segmenter(segmenting);
    DescribingThread describer;
    std::vector<audio::SpeechSegment> found;
    const auto take = [&]() {
      for (audio::SpeechSegment& segment : found) {
        describer.push(std::move(segment));
      }
      found.clear();
    };
    const auto on_block = [&](std::span<const float> block) -> base::Result<void> {
      segmenter.push(block, found);
      take();
      return {};
    };
    if (options.raw_pcm16) {
      QM_TRY(audio::read_pcm16_mono(source, kRate, on_block));
    } else {
      QM_TRY(audio::read_wav_mono(source, kRate, on_block));
    }
    segmenter.finish(found);
    take();
    Describer& described = describer.finish();
    return diarize_blocks(described.blocks(), described.stretches(), options.speakers);
  } catch (const std::bad_alloc&) {
    return base::Error("Out of memory while diarizing the recording");
  }
}

}  // namespace

base::Result<VoiceDiarization> diarize_voices(common::InputFile& input,
                                                const VoiceOptions& options,
                                                const ReadObserver& on_read) {
  audio::FileSource source(input);
  if (on_read) {
    ReportingSource reporting(source, on_read, input.regular_file_size().value_or(0));
    return diarize_source(reporting, options);
  }
  return diarize_source(source, options);
}

base::Result<VoiceDiarization> diarize_voices(audio::ByteSource& source,
                                                const VoiceOptions& options) {
  return diarize_source(source, options);
}

base::Result<VoiceDiarization> diarize_voices_from_memory(std::string_view bytes,
                                                            const VoiceOptions& options) {
  audio::MemorySource source(bytes);
  return diarize_source(source, options);
}

}  // namespace diarizer

#include "audio/noise_reducer.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "audio/fft_order.hpp"

namespace audio {
namespace {

constexpr std::size_t kFrame = 512;
constexpr std::size_t kHop = kFrame / 2;
constexpr double kPi = 3.14159265358979323846;
// The first frames are averaged alike; later ones weigh as one of this many,
// so that the estimate follows noise that changes over some seconds.
constexpr std::uint64_t kMemoryFrames = 200;
// Frames of noise heard before cleaning starts (about 0.2 s).
constexpr std::uint64_t kReadyFrames = 12;

// Noise is taken down at most this far (-20 dB): deeper, the gaps it leaves
// between harmonics look to the acoustic model like nothing it was trained
// on.
constexpr float kFloorGain = 0.1F;
// Weight of the frame before in the a-priori SNR.
constexpr float kPriorSmoothing = 0.98F;
// Speech this far above the noise is left as it is. Cleaning a recording
// that is already clean (read speech with its room behind it, synthetic
// speech over dither) cost words on every set tried: the model was trained
// on speech with a noise floor of its own. Pink noise 15 dB down gained far
// more than it cost.
constexpr float kLeaveAboveDb = 20.0F;

struct Tables {
  std::array<float, kFrame> window{};  // sqrt-Hann: its squares overlap-add to one
  std::array<std::complex<float>, kFrame / 2> twiddle{};
  std::array<std::size_t, kFrame> reversed{};
  Tables() {
    for (std::size_t i = 0; i < kFrame; ++i) {
      window[i] = static_cast<float>(std::sin(kPi * static_cast<double>(i) / kFrame));
    }
    for (std::size_t k = 0; k < kFrame / 2; ++k) {
      const double angle = -2.0 * kPi * static_cast<double>(k) / kFrame;
      twiddle[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    const std::vector<std::size_t> order = bit_reversed_order(kFrame);
    std::copy(order.begin(), order.end(), reversed.begin());
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

// In-place radix-2 FFT; `inverse` conjugates the twiddles and leaves the
// 1/N scaling to the caller.
void fft(std::array<std::complex<float>, kFrame>& x, bool inverse) {
  const Tables& t = tables();
  for (std::size_t i = 0; i < kFrame; ++i) {
    if (i < t.reversed[i]) {
      std::swap(x[i], x[t.reversed[i]]);
    }
  }
  for (std::size_t size = 2; size <= kFrame; size *= 2) {
    const std::size_t half = size / 2;
    const std::size_t step = kFrame / size;
    for (std::size_t start = 0; start < kFrame; start += size) {
      for (std::size_t k = 0; k < half; ++k) {
        std::complex<float> w = t.twiddle[k * step];
        if (inverse) {
          w = std::conj(w);
        }
        const std::complex<float> odd = w * x[start + k + half];
        x[start + k + half] = x[start + k] - odd;
        x[start + k] += odd;
      }
    }
  }
}

void windowed_spectrum(const float* samples, std::array<std::complex<float>, kFrame>& out) {
  const Tables& t = tables();
  for (std::size_t i = 0; i < kFrame; ++i) {
    out[i] = {samples[i] * t.window[i], 0.0F};
  }
  fft(out, false);
}

}  // namespace

NoiseReducer::NoiseReducer() { run_.reserve(kFrame); }

void NoiseReducer::learn(std::uint64_t first_sample, std::span<const float> samples) {
  if (first_sample != run_end_) {
    run_.clear();
  }
  run_end_ = first_sample + samples.size();
  for (const float sample : samples) {
    run_.push_back(sample);
    if (run_.size() == kFrame) {
      learn_frame(run_.data());
      run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(kHop));
    }
  }
}

void NoiseReducer::learn_frame(const float* frame) {
  std::array<std::complex<float>, kFrame> spectrum;
  windowed_spectrum(frame, spectrum);
  ++frames_learned_;
  const float weight = 1.0F / static_cast<float>(std::min(frames_learned_, kMemoryFrames));
  for (std::size_t k = 0; k < kBins; ++k) {
    noise_[k] += (std::norm(spectrum[k]) - noise_[k]) * weight;
  }
  float mean_square = 0.0F;
  for (std::size_t i = 0; i < kFrame; ++i) {
    mean_square += frame[i] * frame[i];
  }
  mean_square /= static_cast<float>(kFrame);
  noise_mean_square_ += (mean_square - noise_mean_square_) * weight;
}

bool NoiseReducer::ready() const { return frames_learned_ >= kReadyFrames; }

std::vector<float> NoiseReducer::clean(std::span<const float> samples) const {
  std::vector<float> out(samples.begin(), samples.end());
  if (!ready() || samples.empty()) {
    return out;
  }
  float mean_square = 0.0F;
  for (const float sample : samples) {
    mean_square += sample * sample;
  }
  mean_square /= static_cast<float>(samples.size());
  if (mean_square > noise_mean_square_ * std::pow(10.0F, kLeaveAboveDb / 10.0F)) {
    return out;
  }
  const Tables& t = tables();
  // One hop of zeros before and up to a frame after, so that every sample
  // lies under two windows and comes back whole.
  std::vector<float> padded(kHop, 0.0F);
  padded.insert(padded.end(), samples.begin(), samples.end());
  padded.resize(padded.size() + kFrame, 0.0F);
  std::vector<float> sum(padded.size(), 0.0F);
  std::array<std::complex<float>, kFrame> spectrum;
  std::array<float, kBins> previous_clean{};  // |gain * X|^2 of the frame before
  bool first = true;
  for (std::size_t start = 0; start < kHop + samples.size(); start += kHop) {
    windowed_spectrum(padded.data() + start, spectrum);
    for (std::size_t k = 0; k < kBins; ++k) {
      const float power = std::norm(spectrum[k]);
      const float noise = noise_[k];
      float gain = 1.0F;
      if (noise > 0.0F) {
        // Decision-directed a-priori SNR: the gain follows the speech of the
        // frame before, which keeps lone noise peaks from ringing.
        const float prior_now = std::max(power / noise - 1.0F, 0.0F);
        const float prior = first ? prior_now
                                  : kPriorSmoothing * previous_clean[k] / noise +
                                        (1.0F - kPriorSmoothing) * prior_now;
        gain = std::max(prior / (1.0F + prior), kFloorGain);
      }
      previous_clean[k] = gain * gain * power;
      spectrum[k] *= gain;
      if (k != 0 && k != kFrame / 2) {
        spectrum[kFrame - k] = std::conj(spectrum[k]);
      }
    }
    first = false;
    fft(spectrum, true);
    for (std::size_t i = 0; i < kFrame; ++i) {
      sum[start + i] += spectrum[i].real() * t.window[i] / static_cast<float>(kFrame);
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = sum[kHop + i];
  }
  return out;
}

}  // namespace audio

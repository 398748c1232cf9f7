#include "audio/segmenter.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace audio {
namespace {

constexpr std::uint64_t kSampleRate = 16000;  // the rate push() takes

constexpr std::uint64_t kHop = kSampleRate / 100;        // 10 ms
constexpr std::size_t kWindow = kSampleRate / 40;        // 25 ms
constexpr std::size_t kMinLag = kSampleRate / 500;       // 500 Hz pitch
constexpr std::size_t kMaxLag = kSampleRate / 75;        // 75 Hz pitch
constexpr std::uint64_t kOnsetFrames = 3;
constexpr std::uint64_t kMinSpeechFrames = 10;
// Above the floor by this much, a voiced frame is speech...
constexpr float kVoicedMarginDb = 4.0F;
// ...and any frame at all by this much.
constexpr float kLoudMarginDb = 14.0F;
constexpr float kVoicingThreshold = 0.45F;
// The floor follows a quieter frame at once in part, a louder one slowly
// (1 dB per second), and a voiced one hardly at all (0.05 dB per second), so
// that a long stretch of speech without a pause does not lift the floor up to
// itself, while louder noise that starts and stays is soon taken as floor.
constexpr float kFloorFall = 0.3F;
constexpr float kFloorRiseDb = 0.01F;
constexpr float kFloorRiseVoicedDb = 0.0005F;
constexpr float kSilenceDb = -100.0F;
// How far back a cut of an over-long segment may look for a quiet moment.
constexpr std::size_t kCutSearchFrames = 300;
// Lags whose correlations are summed side by side; the window is followed
// by as many zeros.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kPadded = kWindow + kLanes;

std::uint64_t ms_to_samples(std::uint32_t ms) {
  return static_cast<std::uint64_t>(ms) * kSampleRate / 1000U;
}

std::int16_t to_int16(float value) {
  const float scaled = std::round(value * 32767.0F);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

// Whether some pitch period between kMinLag and kMaxLag correlates above
// kVoicingThreshold. Lags go kLanes at a time, each lane summing its own lag
// in the same order as a lag on its own would, so the answer does not
// depend on the grouping; the first period found ends the search.
bool periodic(const std::array<float, kPadded>& emphasised) {
  // head[k]: the energy of the window's first k samples.
  std::array<float, kWindow + 1> head{};
  for (std::size_t i = 0; i < kWindow; ++i) {
    head[i + 1] = head[i] + emphasised[i] * emphasised[i];
  }
  for (std::size_t first = kMinLag; first <= kMaxLag; first += kLanes) {
    alignas(16) std::array<float, kLanes> cross{};
    alignas(16) std::array<float, kLanes> tail{};
    const std::size_t end = kWindow - first;
#if defined(__SSE2__)
    // The same products and sums as below, four lanes to an instruction.
    __m128 cross_low = _mm_setzero_ps();
    __m128 cross_high = _mm_setzero_ps();
    __m128 tail_low = _mm_setzero_ps();
    __m128 tail_high = _mm_setzero_ps();
    for (std::size_t i = 0; i < end; ++i) {
      const __m128 value = _mm_set1_ps(emphasised[i]);
      const __m128 low = _mm_loadu_ps(emphasised.data() + i + first);
      const __m128 high = _mm_loadu_ps(emphasised.data() + i + first + 4);
      cross_low = _mm_add_ps(cross_low, _mm_mul_ps(value, low));
      cross_high = _mm_add_ps(cross_high, _mm_mul_ps(value, high));
      tail_low = _mm_add_ps(tail_low, _mm_mul_ps(low, low));
      tail_high = _mm_add_ps(tail_high, _mm_mul_ps(high, high));
    }
    _mm_store_ps(cross.data(), cross_low);
    _mm_store_ps(cross.data() + 4, cross_high);
    _mm_store_ps(tail.data(), tail_low);
    _mm_store_ps(tail.data() + 4, tail_high);
#else
    for (std::size_t i = 0; i < end; ++i) {
      const float value = emphasised[i];
      const float* later = emphasised.data() + i + first;
      for (std::size_t l = 0; l < kLanes; ++l) {
        cross[l] += value * later[l];
        tail[l] += later[l] * later[l];
      }
    }
#endif
    for (std::size_t l = 0; l < kLanes && first + l <= kMaxLag; ++l) {
      const float lead = head[kWindow - first - l];
      if (lead > 0.0F && tail[l] > 0.0F &&
          cross[l] / std::sqrt(lead * tail[l]) > kVoicingThreshold) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Segmenter::Segmenter(SegmenterOptions options) : options_(options) {}

Segmenter::Frame Segmenter::analyse(std::uint64_t frame) const {
  const float* x = buffer_.data() + (frame * kHop - buffer_start_);
  float mean = 0.0F;
  for (std::size_t i = 0; i < kWindow; ++i) {
    mean += x[i];
  }
  mean /= static_cast<float>(kWindow);
  // Pre-emphasis whitens low-frequency noise (pink noise, hum), whose
  // autocorrelation would otherwise look periodic; a pitch period survives
  // any such filter. The zeros after the window let every lag run over the
  // whole window: the products they add are exact zeros.
  std::array<float, kPadded> emphasised{};
  float energy = 0.0F;
  float previous = x[0] - mean;
  for (std::size_t i = 0; i < kWindow; ++i) {
    const float centred = x[i] - mean;
    energy += centred * centred;
    emphasised[i] = centred - 0.97F * previous;
    previous = centred;
  }
  Frame result;
  const float mean_square = energy / static_cast<float>(kWindow);
  result.energy_db = mean_square > 1e-10F ? 10.0F * std::log10(mean_square) : kSilenceDb;
  const float margin = result.energy_db - noise_floor_db_;
  // Voicing decides nothing for a frame too quiet to be speech either way,
  // and it is the costly part: such frames skip it.
  const bool audible = floor_set_ && result.energy_db > kSilenceDb && margin > kVoicedMarginDb;
  result.voiced = audible && periodic(emphasised);
  result.speech = audible && (result.voiced || margin > kLoudMarginDb);
  return result;
}

void Segmenter::push(std::span<const float> samples, std::vector<SpeechSegment>& out) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  total_ += samples.size();
  while (next_frame_ * kHop + kWindow <= total_) {
    const Frame frame = analyse(next_frame_);
    if (!floor_set_) {
      noise_floor_db_ = frame.energy_db;
      floor_set_ = true;
    } else if (frame.energy_db < noise_floor_db_) {
      noise_floor_db_ += (frame.energy_db - noise_floor_db_) * kFloorFall;
    } else {
      noise_floor_db_ += frame.speech && frame.voiced ? kFloorRiseVoicedDb : kFloorRiseDb;
    }
    step(next_frame_, frame, out);
    if (options_.reduce_noise && !in_speech_ && onset_frames_ == 0) {
      const std::uint64_t first = next_frame_ * kHop;
      noise_.learn(first, std::span<const float>(
                              buffer_.data() + static_cast<std::size_t>(first - buffer_start_),
                              static_cast<std::size_t>(kHop)));
    }
    ++next_frame_;
  }
  trim();
}

void Segmenter::step(std::uint64_t frame, const Frame& analysed,
                     std::vector<SpeechSegment>& out) {
  const std::uint64_t pad = ms_to_samples(options_.pad_ms);
  if (!in_speech_) {
    onset_frames_ = analysed.speech ? onset_frames_ + 1 : 0;
    if (onset_frames_ >= kOnsetFrames) {
      const std::uint64_t first = (frame + 1 - onset_frames_) * kHop;
      in_speech_ = true;
      segment_start_ = std::max(first >= pad ? first - pad : 0, buffer_start_);
      last_speech_frame_ = frame;
      speech_frames_ = onset_frames_;
      recent_energy_db_.clear();
    }
    return;
  }
  recent_energy_db_.push_back(analysed.energy_db);
  if (recent_energy_db_.size() > kCutSearchFrames) {
    recent_energy_db_.pop_front();
  }
  if (analysed.speech) {
    last_speech_frame_ = frame;
    ++speech_frames_;
  }
  const std::uint64_t tail = ms_to_samples(options_.tail_ms);
  // The pause must be long enough, and the tail kept after the speech must
  // have arrived.
  if ((frame - last_speech_frame_) * kHop >= ms_to_samples(options_.min_pause_ms) &&
      frame * kHop >= (last_speech_frame_ + 1) * kHop + tail) {
    emit(std::min(total_, (last_speech_frame_ + 1) * kHop + tail), out);
    in_speech_ = false;
    onset_frames_ = 0;
    return;
  }
  if (frame * kHop - segment_start_ >= ms_to_samples(options_.max_segment_ms)) {
    // Cut in the middle of the quietest recent frame, and go on from there.
    const auto quietest = static_cast<std::uint64_t>(
        std::min_element(recent_energy_db_.begin(), recent_energy_db_.end()) -
        recent_energy_db_.begin());
    const std::uint64_t cut_frame = frame + 1 - recent_energy_db_.size() + quietest;
    const std::uint64_t cut = std::max(cut_frame * kHop + kHop / 2, segment_start_ + kHop);
    emit(cut, out);
    segment_start_ = cut;
    speech_frames_ = kMinSpeechFrames;
    recent_energy_db_.clear();
  }
}

void Segmenter::emit(std::uint64_t end_sample, std::vector<SpeechSegment>& out) {
  if (speech_frames_ >= kMinSpeechFrames && end_sample > segment_start_) {
    SpeechSegment segment;
    segment.start_sample = segment_start_;
    const std::span<const float> speech(
        buffer_.data() + static_cast<std::size_t>(segment_start_ - buffer_start_),
        static_cast<std::size_t>(end_sample - segment_start_));
    segment.samples.reserve(speech.size());
    if (options_.reduce_noise && noise_.ready()) {
      for (const float value : noise_.clean(speech)) {
        segment.samples.push_back(to_int16(value));
      }
    } else {
      for (const float value : speech) {
        segment.samples.push_back(to_int16(value));
      }
    }
    out.push_back(std::move(segment));
  }
  speech_frames_ = 0;
}

void Segmenter::finish(std::vector<SpeechSegment>& out) {
  if (in_speech_) {
    emit(total_, out);
    in_speech_ = false;
  }
  buffer_.clear();
  buffer_start_ = total_;
}

void Segmenter::trim() {
  const std::uint64_t pad = ms_to_samples(options_.pad_ms);
  std::uint64_t keep_from = 0;
  if (in_speech_) {
    keep_from = segment_start_;
  } else {
    const std::uint64_t first = (next_frame_ - onset_frames_) * kHop;
    keep_from = first >= pad ? first - pad : 0;
  }
  keep_from = std::min(keep_from, next_frame_ * kHop);
  if (keep_from <= buffer_start_) {
    return;
  }
  const auto drop = static_cast<std::size_t>(keep_from - buffer_start_);
  // In halves at least, so that the copying stays linear in the stream.
  if (drop * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    buffer_start_ = keep_from;
  }
}

}  // namespace audio

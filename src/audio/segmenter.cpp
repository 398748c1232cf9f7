#include "audio/segmenter.hpp"

#include <algorithm>
#include <cmath>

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

std::uint64_t ms_to_samples(std::uint32_t ms) {
  return static_cast<std::uint64_t>(ms) * kSampleRate / 1000U;
}

std::int16_t to_int16(float value) {
  const float scaled = std::round(value * 32767.0F);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

}  // namespace

Segmenter::Segmenter(SegmenterOptions options) : options_(options) {}

Segmenter::Frame Segmenter::analyse(std::uint64_t frame) const {
  const float* x = buffer_.data() + (frame * kHop - buffer_start_);
  // Pre-emphasis whitens low-frequency noise (pink noise, hum), whose
  // autocorrelation would otherwise look periodic; a pitch period survives
  // any such filter.
  float emphasised[kWindow];
  float mean = 0.0F;
  for (std::size_t i = 0; i < kWindow; ++i) {
    mean += x[i];
  }
  mean /= static_cast<float>(kWindow);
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
  float best = 0.0F;
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
    float cross = 0.0F;
    float head = 0.0F;
    float tail = 0.0F;
    for (std::size_t i = 0; i + lag < kWindow; ++i) {
      cross += emphasised[i] * emphasised[i + lag];
      head += emphasised[i] * emphasised[i];
      tail += emphasised[i + lag] * emphasised[i + lag];
    }
    if (head > 0.0F && tail > 0.0F) {
      best = std::max(best, cross / std::sqrt(head * tail));
    }
  }
  const float margin = result.energy_db - noise_floor_db_;
  result.voiced = best > kVoicingThreshold;
  result.speech = floor_set_ && result.energy_db > kSilenceDb &&
                  ((margin > kVoicedMarginDb && result.voiced) ||
                   margin > kLoudMarginDb);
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
    segment.samples.reserve(static_cast<std::size_t>(end_sample - segment_start_));
    for (std::uint64_t i = segment_start_; i < end_sample; ++i) {
      segment.samples.push_back(to_int16(buffer_[static_cast<std::size_t>(i - buffer_start_)]));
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

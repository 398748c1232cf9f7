#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/audio.hpp"
#include "audio/segmenter.hpp"
#include "common/platform.hpp"
#include "transcriber/transcriber.hpp"

namespace transcriber {
namespace {

using audio::Segmenter;
using audio::SpeechSegment;

// Each decoding thread loads the model once more (about 50 MB), so more
// threads than this cost memory for little gain on one recording.
constexpr unsigned kMaxThreads = 4;

std::uint64_t samples_to_ms(std::uint64_t samples) { return samples * 1000U / kSampleRate; }

// Segments go to the decoding threads through a short queue, so that the
// audio held at once stays bounded; their words come back in any order and
// are handed on in time order.
class DecodePool {
 public:
  DecodePool(const Model& model, unsigned threads) : capacity_(2 * std::size_t{threads}) {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([this, &model] { work(model); });
    }
  }
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;
  ~DecodePool() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_workers_.notify_all();
    for (auto& worker : workers_) {
      worker.join();
    }
  }

  // Queues `segment`, waiting while the queue is full. Fails with the first
  // decoding error.
  common::Result<void> submit(SpeechSegment segment) {
    std::unique_lock lock(mutex_);
    wake_caller_.wait(lock, [&] { return jobs_.size() < capacity_ || error_; });
    if (error_) {
      return *error_;
    }
    jobs_.push_back(Job{submitted_++, std::move(segment)});
    wake_workers_.notify_one();
    return {};
  }

  // The next segment in time order once it is decoded; with `wait` false,
  // nothing when it is not ready yet. Nothing either once every submitted
  // segment was taken.
  common::Result<std::optional<TranscriptSegment>> next(bool wait) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return error_ || done_.contains(taken_); };
    if (taken_ == submitted_) {
      return std::optional<TranscriptSegment>();
    }
    if (wait) {
      wake_caller_.wait(lock, ready);
    } else if (!ready()) {
      return std::optional<TranscriptSegment>();
    }
    if (error_) {
      return *error_;
    }
    auto found = done_.find(taken_);
    TranscriptSegment segment = std::move(found->second);
    done_.erase(found);
    ++taken_;
    return std::optional<TranscriptSegment>(std::move(segment));
  }

 private:
  struct Job {
    std::uint64_t index = 0;
    SpeechSegment segment;
  };

  void fail(common::Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = std::move(error);
    }
    wake_caller_.notify_all();
  }

  void work(const Model& model) {
    auto recognizer = open_recognizer(model);
    if (!recognizer) {
      fail(std::move(recognizer.error()));
      return;
    }
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_workers_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty() || error_) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      wake_caller_.notify_all();
      auto words = (*recognizer)->decode(job.segment.samples);
      if (!words) {
        fail(std::move(words.error()));
        return;
      }
      TranscriptSegment segment;
      const std::uint64_t offset = samples_to_ms(job.segment.start_sample);
      segment.start_ms = offset;
      segment.end_ms = samples_to_ms(job.segment.start_sample + job.segment.samples.size());
      for (RecognizedWord& word : *words) {
        word.start_ms += offset;
        word.end_ms = std::min(word.end_ms + offset, segment.end_ms);
        word.start_ms = std::min(word.start_ms, word.end_ms);
        segment.words.push_back(std::move(word));
      }
      {
        std::lock_guard lock(mutex_);
        done_.emplace(job.index, std::move(segment));
      }
      wake_caller_.notify_all();
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_workers_;
  std::condition_variable wake_caller_;
  std::deque<Job> jobs_;
  std::map<std::uint64_t, TranscriptSegment> done_;
  std::optional<common::Error> error_;
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

common::Result<Transcript> transcribe_wav(audio::ByteSource& source, const Model& model,
                                          const TranscribeOptions& options,
                                          const SegmentObserver& on_segment) {
  const unsigned threads =
      options.threads != 0 ? options.threads
                           : std::clamp(common::usable_cores(), 1U, kMaxThreads);
  Transcript transcript;
  DecodePool pool(model, threads);
  audio::SegmenterOptions segmenting;
  segmenting.reduce_noise = true;
  Segmenter segmenter(segmenting);
  TranscriptFormatter formatter;
  std::vector<SpeechSegment> found;
  const auto take_ready = [&](bool wait) -> common::Result<void> {
    for (;;) {
      QM_TRY_ASSIGN(std::optional<TranscriptSegment> segment, pool.next(wait));
      if (!segment) {
        return {};
      }
      formatter.format(*segment);
      if (on_segment) {
        QM_TRY(on_segment(*segment));
      } else {
        transcript.segments.push_back(std::move(*segment));
      }
    }
  };
  const auto submit_found = [&]() -> common::Result<void> {
    for (SpeechSegment& segment : found) {
      QM_TRY(pool.submit(std::move(segment)));
    }
    found.clear();
    return take_ready(false);
  };
  std::uint64_t samples = 0;
  const auto on_block = [&](std::span<const float> block) -> common::Result<void> {
    samples += block.size();
    segmenter.push(block, found);
    return submit_found();
  };
  if (options.raw_pcm16) {
    QM_TRY(audio::read_pcm16_mono(source, kSampleRate, on_block));
  } else {
    QM_TRY(audio::read_wav_mono(source, kSampleRate, on_block));
  }
  segmenter.finish(found);
  QM_TRY(submit_found());
  QM_TRY(take_ready(true));
  transcript.duration_ms = samples_to_ms(samples);
  return transcript;
}

}  // namespace transcriber

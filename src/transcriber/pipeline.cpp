#include <algorithm>
#include <deque>
#include <optional>

#include "audio/audio.hpp"
#include "audio/segmenter.hpp"
#include "common/ordered_work_queue.hpp"
#include "platform/platform.hpp"
#include "transcriber/transcriber.hpp"

namespace transcriber {
namespace {

using audio::Segmenter;
using audio::SpeechSegment;

// Each decoding thread loads the model once more (about 50 MB), so more
// threads than this cost memory for little gain on one recording.
constexpr unsigned kMaxThreads = 4;

std::uint64_t samples_to_ms(std::uint64_t samples) { return samples * 1000U / kSampleRate; }

// A decoding failure, carried out of the decoding thread to the caller.
struct DecodeFailure {
  base::Error error;
};

// Segments go to the decoding threads a few at a time, so that the audio
// held at once stays bounded; their words are handed on in time order. Each
// thread opens its recognizer as it starts, while the first segments are
// still being found; with no thread to be had, the calling thread decodes.
class DecodePool {
 public:
  DecodePool(const Model& model, unsigned threads)
      : model_(model),
        recognizers_(threads + std::size_t{1}),
        queue_(threads, 3 * std::size_t{threads}, common::CallerHelps::kNo,
               [this](std::size_t thread) { open(thread); }) {}

  // Queues `segment`, first waiting for the oldest segment's words when the
  // queue is full. Fails with the first decoding error.
  base::Result<void> submit(SpeechSegment segment) {
    if (queue_.full()) {
      QM_TRY_ASSIGN(TranscriptSegment oldest, take());
      held_.push_back(std::move(oldest));
    }
    queue_.submit([this, segment = std::move(segment)](std::size_t thread) {
      return decode(segment, thread);
    });
    return {};
  }

  // The next segment in time order once it is decoded; with `wait` false,
  // nothing when it is not ready yet. Nothing either once every submitted
  // segment was taken.
  base::Result<std::optional<TranscriptSegment>> next(bool wait) {
    if (!held_.empty()) {
      TranscriptSegment segment = std::move(held_.front());
      held_.pop_front();
      return std::optional<TranscriptSegment>(std::move(segment));
    }
    if (queue_.empty() || (!wait && !queue_.ready())) {
      return std::optional<TranscriptSegment>();
    }
    QM_TRY_ASSIGN(TranscriptSegment segment, take());
    return std::optional<TranscriptSegment>(std::move(segment));
  }

 private:
  base::Result<TranscriptSegment> take() {
    try {
      return queue_.take();
    } catch (DecodeFailure& failure) {
      return std::move(failure.error);
    }
  }

  // Each thread's own recognizer, opened once.
  void open(std::size_t thread) {
    if (!recognizers_[thread]) {
      recognizers_[thread].emplace(open_recognizer(model_));
    }
  }

  // On `thread`; throws DecodeFailure, which stops the other threads.
  TranscriptSegment decode(const SpeechSegment& job, std::size_t thread) {
    open(thread);
    auto& recognizer = *recognizers_[thread];
    if (!recognizer) {
      throw DecodeFailure{recognizer.error()};
    }
    auto words = (*recognizer)->decode(job.samples);
    if (!words) {
      throw DecodeFailure{std::move(words.error())};
    }
    TranscriptSegment segment;
    const std::uint64_t offset = samples_to_ms(job.start_sample);
    segment.start_ms = offset;
    segment.end_ms = samples_to_ms(job.start_sample + job.samples.size());
    for (RecognizedWord& word : *words) {
      word.start_ms += offset;
      word.end_ms = std::min(word.end_ms + offset, segment.end_ms);
      word.start_ms = std::min(word.start_ms, word.end_ms);
      segment.words.push_back(std::move(word));
    }
    return segment;
  }

  const Model& model_;
  // By thread: 0 the calling one, when no decoding thread was had.
  std::vector<std::optional<base::Result<std::unique_ptr<Recognizer>>>> recognizers_;
  // Taken to make room in the queue and not yet asked for.
  std::deque<TranscriptSegment> held_;
  common::OrderedWorkQueue<TranscriptSegment> queue_;  // last: gone before what it uses
};

}  // namespace

base::Result<Transcript> transcribe_wav(audio::ByteSource& source, const Model& model,
                                          const TranscribeOptions& options,
                                          const SegmentObserver& on_segment) {
  const unsigned threads =
      options.threads != 0 ? options.threads
                           : std::clamp(platform::usable_cores(), 1U, kMaxThreads);
  Transcript transcript;
  DecodePool pool(model, threads);
  audio::SegmenterOptions segmenting;
  segmenting.reduce_noise = true;
  Segmenter segmenter(segmenting);
  TranscriptFormatter formatter;
  std::vector<SpeechSegment> found;
  const auto take_ready = [&](bool wait) -> base::Result<void> {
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
  const auto submit_found = [&]() -> base::Result<void> {
    for (SpeechSegment& segment : found) {
      QM_TRY(pool.submit(std::move(segment)));
    }
    found.clear();
    return take_ready(false);
  };
  std::uint64_t samples = 0;
  const auto on_block = [&](std::span<const float> block) -> base::Result<void> {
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

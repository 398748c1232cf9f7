#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav_reader.hpp"
#include "base/result.hpp"
#include "diarizer/diarizer.hpp"
#include "dictation/dictation.hpp"
#include "transcriber/recognizer.hpp"

// Speech to text: speech detection, decoding, and the transcript's text and
// products. Functions here keep no global state and may be called from any
// thread, one call per recording at a time.
namespace transcriber {

// One token of the formatted transcript: a word, a number spoken digit by
// digit and joined, or a punctuation mark.
struct TranscriptToken {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  float confidence = 0.0F;
};

// A stretch of speech between pauses, as decoded.
struct TranscriptSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::vector<RecognizedWord> words;   // as spoken, times from the recording's start
  std::vector<TranscriptToken> tokens;  // formatted, the same times
  // Who said it ("Speaker 2") when the run tells voices apart; empty
  // otherwise, and when no voice was heard anywhere in the recording.
  std::string speaker;
};

struct Transcript {
  std::uint64_t duration_ms = 0;
  std::vector<TranscriptSegment> segments;
};

// Runs of two or more digit words ("four one one one") joined into one
// token of digits ("4111"), spanning the run's times, with the lowest of its
// confidences; a lone digit word stays a word. Other words pass unchanged.
std::vector<TranscriptToken> join_spoken_digits(std::span<const RecognizedWord> words);

// Fills each segment's `tokens` from its `words`: digits joined, two-word
// spoken marks ("question mark") taken together, then the dictation stream
// (spoken punctuation to marks, capitals at sentence starts), which runs on
// across segments.
void format_transcript(Transcript& transcript);

// format_transcript one segment at a time, in time order; only what the
// dictation stream needs of the segments before is kept.
class TranscriptFormatter {
 public:
  void format(TranscriptSegment& segment);

 private:
  dictation::DictationStream stream_;
};

// A line of the transcript: a sentence, or what was said up to a pause.
struct TranscriptLine {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
};
std::vector<TranscriptLine> transcript_lines(const Transcript& transcript);
// The lines of one segment; a line never runs on into the next segment.
std::vector<TranscriptLine> segment_lines(const TranscriptSegment& segment);

// One subtitle cue: at most two lines of 42 characters, on screen 1 to 7
// seconds where the words allow it, never overlapping the next.
struct Cue {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::vector<std::string> lines;
  std::string speaker;  // the segment's
};
std::vector<Cue> cut_cues(const Transcript& transcript);

// The products --out can hold: the transcript, subtitles, the words with
// their times, and the voice tool payload; and the console form, one
// "[mm:ss] text" line per transcript line. The extension of --out picks one
// of the first four; --format may pick any product.
enum class ProductFormat { kText, kSubRip, kWebVtt, kJson, kVoicePayload, kTimedLines };
ProductFormat product_format_for_path(std::string_view path);

// Writes a product segment by segment as the segments are decoded, so that
// what is held stays bounded whatever the recording's length: one cue waiting
// for the next, or for the voice payload its rendered text (which is the
// product itself), a running sum and a count.
class ProductWriter {
 public:
  // With `speakers`, each line and cue is labelled with its segment's
  // speaker ("Speaker 1: " before the text, a WebVTT voice span) and each
  // JSON segment carries a "speaker" member (null when the segment has
  // none); the caller cuts the segments where the speaker changes.
  ProductWriter(std::ostream& out, ProductFormat format, bool speakers = false);
  // `segment` formatted, after every earlier one. Fails only when a word is
  // not UTF-8 (JSON).
  base::Result<void> add(const TranscriptSegment& segment);
  // Ends the product once every segment was added. Fails as add() does.
  base::Result<void> finish(std::uint64_t duration_ms);

 private:
  void write_cue(const Cue& cue);

  std::ostream& out_;
  ProductFormat format_;
  bool speakers_ = false;
  std::uint64_t segments_ = 0;
  std::uint64_t cue_number_ = 0;
  std::optional<Cue> pending_cue_;
  dictation::VoicePayloadBuilder payload_;
};

// Writes the whole of `transcript` to `out` as `format`, as ProductWriter
// does. Fails only when a word is not UTF-8 (JSON, voice payload).
base::Result<void> write_product(std::ostream& out, const Transcript& transcript,
                                   ProductFormat format);

// The console form of the whole transcript.
void print_transcript(std::ostream& out, const Transcript& transcript);

// The speaker of the stretch from `start_ms` to `end_ms` among `turns`
// (in time order, none overlapping another): the turn that overlaps it
// longest; for a stretch inside no turn, the nearest turn. Ties go to the
// earlier turn. Empty when there are no turns.
std::string_view speaker_of(std::span<const diarizer::SpeakerTurn> turns, std::uint64_t start_ms,
                            std::uint64_t end_ms);

// `segment` (formatted) cut where the speaker of its words changes, each part
// labelled with its speaker: the words by speaker_of, each token with the
// word it starts at. The parts adjoin: each one after the first starts where
// its first word does, and the last ends where `segment` did. A segment
// without words is one part, labelled by its own stretch.
std::vector<TranscriptSegment> split_by_speaker(const TranscriptSegment& segment,
                                                std::span<const diarizer::SpeakerTurn> turns);

// How transcribe_wav splits its work.
struct TranscribeOptions {
  // Decoding threads, each with a recogniser of its own; 0 for one per
  // usable core, at most 4 (each holds a copy of the model).
  unsigned threads = 0;
  // The source holds 16-bit little-endian mono samples at 16 kHz without a
  // header (what ffmpeg is asked to write), not a WAV file.
  bool raw_pcm16 = false;
};

// Told, on the calling thread, each segment, formatted, as soon as it and
// every earlier one are decoded. An error it returns ends the run.
using SegmentObserver = std::function<base::Result<void>(const TranscriptSegment&)>;

// Reads the WAV recording of `source` (or its raw samples, see
// TranscribeOptions), finds its speech, decodes the segments on worker
// threads (each with a recogniser from `model`) and formats them in time
// order. Without `on_segment` the segments are returned; with it they are
// handed to it and not kept, so that memory stays bounded whatever the
// recording's length (the transcript returned then holds the duration only).
// Fails with the audio front end's errors, when a recogniser cannot be
// opened, when decoding fails, or with the observer's error.
base::Result<Transcript> transcribe_wav(audio::ByteSource& source, const Model& model,
                                          const TranscribeOptions& options = {},
                                          const SegmentObserver& on_segment = {});

}  // namespace transcriber

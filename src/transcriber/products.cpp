#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "dictation/dictation.hpp"
#include "subtitles/subtitles.hpp"
#include "transcriber/transcriber.hpp"

namespace transcriber {
namespace {

constexpr std::size_t kMaxLineChars = 42;
constexpr std::size_t kMaxLines = 2;
constexpr std::uint64_t kMinCueMs = 1000;
constexpr std::uint64_t kMaxCueMs = 7000;
// A gap between words this long is a pause, and a cue ends there.
constexpr std::uint64_t kPauseMs = 500;

std::size_t display_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  }));
}

bool is_glued_mark(std::string_view text) {
  return text == "!" || text == "," || text == "." || text == "?";
}

// A word as shown on screen, with the marks that follow it glued on.
struct ShownWord {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool ends_cue = false;  // a sentence end, a line break or a pause after it
};

// A cue never runs on from one segment into the next, so the words are taken
// a segment at a time.
std::vector<ShownWord> shown_words(const TranscriptSegment& segment) {
  std::vector<ShownWord> words;
  for (const TranscriptToken& token : segment.tokens) {
    if (token.text == "\n") {
      if (!words.empty()) {
        words.back().ends_cue = true;
      }
      continue;
    }
    if (is_glued_mark(token.text) && !words.empty()) {
      words.back().text += token.text;
      words.back().end_ms = std::max(words.back().end_ms, token.end_ms);
      words.back().ends_cue = words.back().ends_cue || token.text != ",";
      continue;
    }
    if (!words.empty() && token.start_ms >= words.back().end_ms + kPauseMs) {
      words.back().ends_cue = true;
    }
    words.push_back(ShownWord{token.text, token.start_ms, token.end_ms, false});
  }
  if (!words.empty()) {
    words.back().ends_cue = true;
  }
  return words;
}

// The words in at most kMaxLines lines of kMaxLineChars, split where the two
// lines come out most even; empty when they do not fit. A single word longer
// than a line gets a line of its own.
std::vector<std::string> wrap(const std::vector<std::string>& words) {
  std::string whole;
  for (const auto& word : words) {
    whole += (whole.empty() ? "" : " ") + word;
  }
  if (words.size() <= 1 || display_length(whole) <= kMaxLineChars) {
    return {whole};
  }
  std::vector<std::string> best;
  std::size_t best_longest = SIZE_MAX;
  for (std::size_t split = 1; split < words.size(); ++split) {
    std::string first;
    std::string second;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string& line = i < split ? first : second;
      line += (line.empty() ? "" : " ") + words[i];
    }
    const std::size_t longest = std::max(display_length(first), display_length(second));
    if (longest <= kMaxLineChars && longest < best_longest) {
      best_longest = longest;
      best = {first, second};
    }
  }
  static_assert(kMaxLines == 2);
  return best;
}

std::string two_digits(std::uint64_t value) {
  std::string text = std::to_string(value);
  return value < 10 ? "0" + text : text;
}

double rounded_confidence(float confidence) {
  return std::round(static_cast<double>(confidence) * 1000.0) / 1000.0;
}

// `lead`, when not empty, is shown before the first word of every cue (a
// speaker's name), and takes its room on the lines like a word.
std::vector<Cue> segment_cues(const TranscriptSegment& segment, std::string_view lead = {}) {
  const std::vector<ShownWord> words = shown_words(segment);
  std::vector<Cue> cues;
  std::vector<std::string> texts;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  const auto lines_of = [&](const std::vector<std::string>& cue_words) {
    if (lead.empty()) {
      return wrap(cue_words);
    }
    std::vector<std::string> led = {std::string(lead)};
    led.insert(led.end(), cue_words.begin(), cue_words.end());
    return wrap(led);
  };
  const auto close = [&] {
    if (!texts.empty()) {
      cues.push_back(Cue{start, end, lines_of(texts), segment.speaker});
      texts.clear();
    }
  };
  for (const ShownWord& word : words) {
    if (!texts.empty()) {
      std::vector<std::string> longer = texts;
      longer.push_back(word.text);
      if (lines_of(longer).empty() || word.end_ms > start + kMaxCueMs) {
        close();
      }
    }
    if (texts.empty()) {
      start = word.start_ms;
    }
    texts.push_back(word.text);
    end = word.end_ms;
    if (word.ends_cue) {
      close();
    }
  }
  close();
  return cues;
}

// Time on screen: at least a second where the next cue leaves room, at most
// seven, and never into the next cue.
void settle_cue_end(Cue& cue, const Cue* next) {
  cue.end_ms = std::clamp(cue.end_ms, cue.start_ms + kMinCueMs, cue.start_ms + kMaxCueMs);
  if (next != nullptr) {
    cue.end_ms = std::min(cue.end_ms, next->start_ms);
  }
}

}  // namespace

std::vector<Cue> cut_cues(const Transcript& transcript) {
  std::vector<Cue> cues;
  for (const TranscriptSegment& segment : transcript.segments) {
    for (Cue& cue : segment_cues(segment)) {
      cues.push_back(std::move(cue));
    }
  }
  for (std::size_t i = 0; i < cues.size(); ++i) {
    settle_cue_end(cues[i], i + 1 < cues.size() ? &cues[i + 1] : nullptr);
  }
  return cues;
}

ProductFormat product_format_for_path(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return ProductFormat::kText;
  }
  std::string extension(path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (extension == "srt") {
    return ProductFormat::kSubRip;
  }
  if (extension == "vtt") {
    return ProductFormat::kWebVtt;
  }
  if (extension == "json") {
    return ProductFormat::kJson;
  }
  return ProductFormat::kText;
}

ProductWriter::ProductWriter(std::ostream& out, ProductFormat format, bool speakers)
    : out_(out), format_(format), speakers_(speakers) {}

base::Result<void> ProductWriter::add(const TranscriptSegment& segment) {
  const bool first = segments_ == 0;
  ++segments_;
  // Every line and SubRip cue names its speaker, not only the first after a
  // change: a line found by a search, or a cue shown alone, still says who
  // spoke it.
  const std::string lead =
      speakers_ && !segment.speaker.empty() ? segment.speaker + ":" : std::string();
  const std::string line_lead = lead.empty() ? lead : lead + " ";
  switch (format_) {
    case ProductFormat::kText:
      for (const TranscriptLine& line : segment_lines(segment)) {
        out_ << line_lead << line.text << "\n";
      }
      return {};
    case ProductFormat::kTimedLines:
      for (const TranscriptLine& line : segment_lines(segment)) {
        const std::uint64_t seconds = line.start_ms / 1000U;
        out_ << "[" << two_digits(seconds / 60U) << ":" << two_digits(seconds % 60U) << "] "
             << line_lead << line.text << "\n";
      }
      return {};
    case ProductFormat::kSubRip:
    case ProductFormat::kWebVtt:
      // A cue is written once the next one is known: its time on screen
      // ends where the next begins.
      // WebVTT names the speaker in a voice span, which players show or
      // style as they choose; SubRip has no such thing, so the name leads
      // the text.
      for (Cue& cue : segment_cues(segment, format_ == ProductFormat::kSubRip ? lead : "")) {
        if (pending_cue_) {
          settle_cue_end(*pending_cue_, &cue);
          write_cue(*pending_cue_);
        }
        pending_cue_ = std::move(cue);
      }
      return {};
    case ProductFormat::kJson: {
      nlohmann::json words = nlohmann::json::array();
      for (const RecognizedWord& word : segment.words) {
        words.push_back({{"word", word.text},
                         {"start_ms", word.start_ms},
                         {"end_ms", word.end_ms},
                         {"confidence", rounded_confidence(word.confidence)}});
      }
      std::vector<dictation::DictationToken> shown;
      for (const TranscriptToken& token : segment.tokens) {
        shown.push_back({token.text, token.start_ms, token.confidence});
      }
      nlohmann::json object = {{"start_ms", segment.start_ms},
                               {"end_ms", segment.end_ms},
                               {"text", dictation::render_transcript(shown)},
                               {"words", std::move(words)}};
      // The segments were cut where the speaker changes, so each word's
      // speaker is its segment's and is not repeated on every word.
      if (speakers_) {
        object["speaker"] = segment.speaker.empty() ? nlohmann::json(nullptr)
                                                    : nlohmann::json(segment.speaker);
      }
      std::string text;
      try {
        text = object.dump(2);
      } catch (const nlohmann::json::exception& error) {
        return base::Error(std::string("the transcript cannot be written as JSON: ") +
                             error.what());
      }
      // Laid out as it would be inside the whole document: two levels in.
      // No string holds a raw line break, so every one is a layout break.
      out_ << (first ? "{\n  \"segments\": [\n    " : ",\n    ");
      for (const char c : text) {
        out_ << c;
        if (c == '\n') {
          out_ << "    ";
        }
      }
      return {};
    }
    case ProductFormat::kVoicePayload:
      for (const TranscriptToken& token : segment.tokens) {
        payload_.add({token.text, token.start_ms, token.confidence});
      }
      return {};
  }
  return {};
}

base::Result<void> ProductWriter::finish(std::uint64_t duration_ms) {
  switch (format_) {
    case ProductFormat::kText:
    case ProductFormat::kTimedLines:
      return {};
    case ProductFormat::kSubRip:
    case ProductFormat::kWebVtt:
      if (pending_cue_) {
        settle_cue_end(*pending_cue_, nullptr);
        write_cue(*pending_cue_);
        pending_cue_.reset();
      } else if (cue_number_ == 0 && format_ == ProductFormat::kWebVtt) {
        out_ << subtitles::render_subtitles({}, subtitles::SubtitleFormat::kWebVtt);
      }
      return {};
    case ProductFormat::kJson:
      // The length is known only once the recording has been read to its
      // end, so it comes after the segments, which were written as they
      // were decoded.
      out_ << (segments_ == 0 ? "{\n  \"segments\": [],\n" : "\n  ],\n")
           << "  \"duration_ms\": " << duration_ms << "\n}\n";
      return {};
    case ProductFormat::kVoicePayload: {
      QM_TRY_ASSIGN(const std::string text, dictation::write_voice_payload(payload_.build()));
      out_ << text << "\n";
      return {};
    }
  }
  return {};
}

void ProductWriter::write_cue(const Cue& cue) {
  // The subtitle generator's own writer, so that both subtitle modes write
  // the same form; the WebVTT header comes once, before the first cue.
  std::string text;
  for (const std::string& line : cue.lines) {
    text += (text.empty() ? "" : "\n") + line;
  }
  if (speakers_ && format_ == ProductFormat::kWebVtt && !cue.speaker.empty()) {
    text = "<v " + cue.speaker + ">" + text + "</v>";
  }
  const auto format = format_ == ProductFormat::kSubRip ? subtitles::SubtitleFormat::kSubRip
                                                        : subtitles::SubtitleFormat::kWebVtt;
  std::string rendered =
      subtitles::render_subtitles({{std::move(text), ++cue_number_, cue.start_ms, cue.end_ms}},
                                  format);
  if (cue_number_ > 1) {
    rendered.erase(0, subtitles::render_subtitles({}, format).size());
  }
  out_ << rendered;
}

base::Result<void> write_product(std::ostream& out, const Transcript& transcript,
                                   ProductFormat format) {
  ProductWriter writer(out, format);
  for (const TranscriptSegment& segment : transcript.segments) {
    QM_TRY(writer.add(segment));
  }
  return writer.finish(transcript.duration_ms);
}

void print_transcript(std::ostream& out, const Transcript& transcript) {
  // The console form cannot fail.
  static_cast<void>(write_product(out, transcript, ProductFormat::kTimedLines));
}

}  // namespace transcriber

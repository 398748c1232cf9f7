#include <algorithm>

#include "transcriber/transcriber.hpp"

namespace transcriber {
namespace {

using diarizer::SpeakerTurn;

std::uint64_t overlap(const SpeakerTurn& turn, std::uint64_t start_ms, std::uint64_t end_ms) {
  const std::uint64_t from = std::max(turn.start_ms, start_ms);
  const std::uint64_t to = std::min(turn.end_ms, end_ms);
  return to > from ? to - from : 0;
}

// How far the stretch lies from the turn; 0 when they touch or overlap.
std::uint64_t gap(const SpeakerTurn& turn, std::uint64_t start_ms, std::uint64_t end_ms) {
  if (turn.start_ms > end_ms) {
    return turn.start_ms - end_ms;
  }
  if (start_ms > turn.end_ms) {
    return start_ms - turn.end_ms;
  }
  return 0;
}

}  // namespace

std::string_view speaker_of(std::span<const SpeakerTurn> turns, std::uint64_t start_ms,
                            std::uint64_t end_ms) {
  if (turns.empty()) {
    return {};
  }
  // Turns neither overlap nor go back in time, so their ends rise with their
  // starts: the first that ends after the stretch starts is the first that
  // can share time with it. A recording's words each look once, so a search
  // keeps a long recording from costing words times turns.
  const auto first = std::partition_point(
      turns.begin(), turns.end(), [&](const SpeakerTurn& turn) { return turn.end_ms <= start_ms; });
  const SpeakerTurn* best = nullptr;
  std::uint64_t best_overlap = 0;
  for (auto it = first; it != turns.end() && it->start_ms < end_ms; ++it) {
    const std::uint64_t shared = overlap(*it, start_ms, end_ms);
    if (shared > best_overlap) {
      best_overlap = shared;
      best = &*it;
    }
  }
  if (best != nullptr) {
    return best->speaker;
  }
  // In a pause between turns (or a word too short to overlap anything): the
  // turn on either side that lies nearer.
  if (first == turns.begin()) {
    return first->speaker;
  }
  const SpeakerTurn& before = *(first - 1);
  if (first == turns.end() || gap(before, start_ms, end_ms) <= gap(*first, start_ms, end_ms)) {
    return before.speaker;
  }
  return first->speaker;
}

std::vector<TranscriptSegment> split_by_speaker(const TranscriptSegment& segment,
                                                std::span<const SpeakerTurn> turns) {
  std::vector<TranscriptSegment> parts;
  const auto start_part = [&](std::uint64_t start_ms, std::string_view speaker) {
    if (!parts.empty()) {
      parts.back().end_ms = start_ms;
    }
    TranscriptSegment part;
    part.start_ms = start_ms;
    part.speaker = std::string(speaker);
    parts.push_back(std::move(part));
  };
  if (segment.words.empty()) {
    start_part(segment.start_ms, speaker_of(turns, segment.start_ms, segment.end_ms));
  }
  for (const RecognizedWord& word : segment.words) {
    const std::string_view speaker = speaker_of(turns, word.start_ms, word.end_ms);
    if (parts.empty()) {
      start_part(segment.start_ms, speaker);
    } else if (speaker != parts.back().speaker) {
      // Words come in time order, so the cut never goes back before the
      // part it ends.
      start_part(std::max(word.start_ms, parts.back().start_ms), speaker);
    }
    parts.back().words.push_back(word);
  }
  parts.back().end_ms = std::max(segment.end_ms, parts.back().start_ms);
  // A token starts where the first word it was made of starts (a joined
  // number, a spoken mark), so it goes to the part of that word.
  std::size_t part = 0;
  for (const TranscriptToken& token : segment.tokens) {
    while (part + 1 < parts.size() && token.start_ms >= parts[part + 1].start_ms) {
      ++part;
    }
    parts[part].tokens.push_back(token);
  }
  return parts;
}

}  // namespace transcriber

#include "pci_redactor/pci_redactor.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>
#include <utility>

#include "common/ascii.hpp"
#include "common/ordered_work_queue.hpp"
#include "common/utf8.hpp"
#include "pci_redactor/blocks.hpp"
#include "pci_redactor/scan.hpp"
#include "platform/platform.hpp"

namespace pci_redactor {
namespace {

// The four passes as they are meant to read:
//   card          \b(?:\d{4}[-\s]?){3}\d{4}\b|\b\d{11,19}\b
//   security code (?i)\b(?:cvv|cvc|security code|pin)\s*(?:is|[:=])?\s*(\d{3,4})\b
//   Aadhaar       \b\d{4}[-\s]\d{4}[-\s]\d{4}\b
//   PAN           \b[A-Z]{5}[0-9]{4}[A-Z]\b
// where \w is the Unicode word class (Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation, Join_Control) and \s is White_Space. The library's
// own \w is letters, numbers and underscore (superscript two is a word
// character there, a combining mark or a joiner is not) and its \s includes
// U+180E, so both are spelled out.
//
// Every \b stands next to an item that only matches word characters (a digit,
// a keyword letter, a capital), so it reduces to one look-around: "no word
// character before" where the item follows it and "no word character after"
// where the item precedes it. That rewrite is exact and lets the matcher skip
// its general boundary test.
//
// The white-space runs of the security-code pattern are possessive. A run
// there can only be followed by a non-space (is, ":", "=" or a digit), so
// giving part of it back never yields a different match; it only made a
// keyword followed by a long blank run without digits cost time quadratic in
// the run's length.
//
// The patterns are anchored: they run only at the candidate positions of
// scan.hpp, which are the only places where a match can begin, in increasing
// order, which finds the same leftmost matches as an unanchored search.
#define QM_WORD R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])"
#define QM_NO_WORD_BEFORE "(?<!" QM_WORD ")"
#define QM_NO_WORD_AFTER "(?!" QM_WORD ")"
constexpr std::string_view kCardPattern =
    QM_NO_WORD_BEFORE R"((?:\d{4}[-\p{White_Space}]?){3}\d{4})" QM_NO_WORD_AFTER
    "|" QM_NO_WORD_BEFORE R"(\d{11,19})" QM_NO_WORD_AFTER;
constexpr std::string_view kSecurityCodePattern =
    "(?i)" QM_NO_WORD_BEFORE
    R"((?:cvv|cvc|security code|pin)\p{White_Space}*+(?:is|[:=])?\p{White_Space}*+\d{3,4})"
    QM_NO_WORD_AFTER;
constexpr std::string_view kAadhaarPattern =
    QM_NO_WORD_BEFORE R"(\d{4}[-\p{White_Space}]\d{4}[-\p{White_Space}]\d{4})" QM_NO_WORD_AFTER;
constexpr std::string_view kPanPattern =
    QM_NO_WORD_BEFORE "[A-Z]{5}[0-9]{4}[A-Z]" QM_NO_WORD_AFTER;
#undef QM_NO_WORD_AFTER
#undef QM_NO_WORD_BEFORE
#undef QM_WORD

constexpr std::string_view kCardMarker = "[REDACTED-PCI-DSS-CARD]";
constexpr std::string_view kSecurityCodeMarker = "CVV: [REDACTED-CVV]";
constexpr std::string_view kAadhaarMarker = "[REDACTED-AADHAAR]";
constexpr std::string_view kPanMarker = "[REDACTED-PAN]";

// A block may end after any ASCII character that is neither a word character
// nor one that a match can contain (white space, "-", ":", "="; kCutAfter in
// scan.hpp): no match then spans the cut, and the look-arounds on either side
// see a non-word character there, which is what they see at the edge of a
// block. The markers that the passes insert never contain such a character,
// so the cut stays safe for every pass.

constexpr bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

constexpr std::array<bool, 128> kAsciiWordByte = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[static_cast<std::size_t>(c)] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                         (c >= 'a' && c <= 'z') || c == '_';
  }
  return table;
}();

// A code point and its length in bytes; kMalformed for a byte that does not
// begin a well-formed sequence (length 1), kIncomplete for a sequence cut
// off by the end of the text.
constexpr char32_t kMalformed = 0xFFFFFFFF;
constexpr char32_t kIncomplete = 0xFFFFFFFE;
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode(const unsigned char* s, std::size_t n, std::size_t at) {
  const unsigned char lead = s[at];
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {kMalformed, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= n) {
      return {kIncomplete, n - at};
    }
    if ((s[at + i] & 0xC0) != 0x80) {
      return {kMalformed, 1};
    }
    value = (value << 6) | (s[at + i] & 0x3F);
  }
  return {value, length};
}

// White_Space, and a few format characters that older tables counted as
// space: more than the matcher's \s, never less.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Word characters for the matcher whatever its Unicode version: ASCII ones
// and the decimal digits it has known since Unicode 14 (Kawi and Nag Mundari
// came later). Fewer than the word class, never more.
bool is_known_word(char32_t c) {
  if (c < 0x80) {
    return kAsciiWordByte[c];
  }
  return c != kMalformed && c != kIncomplete && is_decimal_digit(c) &&
         !(c >= 0x11F50 && c <= 0x11F59) && !(c >= 0x1E4F0 && c <= 0x1E4F9);
}

// The character that ends at `end`, which is not 0.
char32_t character_before(std::string_view text, std::size_t end) {
  std::size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  const Decoded d = decode(reinterpret_cast<const unsigned char*>(text.data()), end, lead);
  return lead + d.length == end ? d.code_point : kMalformed;
}

// Characters that no pass can match, in any text: neither digits, blanks,
// the separators "-", ":" and "=", capitals, the letters of the keywords and
// of "is" in either case, nor the letters that fold to those.
bool is_unmatchable(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
        c == '=' || is_white_space(c)) {
      return false;
    }
    return std::string_view("cdeinoprstuvy").find(static_cast<char>(c)) ==
           std::string_view::npos;
  }
  return c != kMalformed && c != kIncomplete && !is_decimal_digit(c) && !is_white_space(c) &&
         c != 0x017F && c != 0x0130 && c != 0x0131 && c != 0x212A && c != 0x212B;
}

// Whether a match may begin with `c` (a digit, a capital, the first letter
// of a keyword) or end with it (a digit or a capital).
bool may_begin_match(char32_t c) {
  return !is_unmatchable(c) &&
         (c >= 0x80 || is_decimal_digit(c) || (c >= 'A' && c <= 'Z') || c == 'c' || c == 'p' ||
          c == 's');
}
bool may_end_match(char32_t c) {
  return c == kMalformed || c == kIncomplete || (c >= 'A' && c <= 'Z') || is_decimal_digit(c);
}

// Whether a white-space run starting at `run` may be the blank after a
// security-code keyword or after its "is", ":" or "=": only then can a
// match go on through the run. The start of the text is a cut, which no
// match spans. Letters that fold to ASCII ones, and a blank before (the run
// began further back), count as possible.
bool run_may_follow_keyword(std::string_view text, std::size_t run) {
  if (run == 0) {
    return false;
  }
  const char32_t last = character_before(text, run);
  if (last >= 0x80) {
    return last == 0x017F || last == 0x0130 || last == 0x0131 || last == 0x212A ||
           last == 0x212B || last == kMalformed || is_white_space(last);
  }
  if (last == ':' || last == '=' || is_white_space(last)) {
    return true;
  }
  const std::string_view before = text.substr(0, run);
  for (const std::string_view ending : {"cvv", "cvc", "code", "pin", "is"}) {
    if (before.size() >= ending.size() &&
        common::equals_ascii_ignoring_case(before.substr(before.size() - ending.size()),
                                           ending)) {
      return true;
    }
  }
  return false;
}

// How far a match can reach without a white-space run of two or more: the
// longest, "security code" with single blanks around "is" and four digits,
// is 21 characters, at most 84 bytes.
constexpr std::size_t kWindow = 128;
// Word characters on each side of a cut inside a run of them. A match holds
// at most 19 word characters in a row; each of the four passes may move the
// start of a run by one marker, and a run's inside must stay out of reach.
constexpr std::size_t kDeepInRun = 128;
// Bytes a candidate test may look ahead.
constexpr std::size_t kLookahead = 32;

// The first cut at or after `from`, found by the shape of the text around
// it, reading from `scan_from` (at or before `from`; the text there may have
// begun anywhere). Four kinds of cut, each leaving every pass's matches and
// look-arounds as they are in the whole text:
//   - after a character no pass can match and before one no match can
//     begin with, or before such a character and after one no match can end
//     with: no match holds the one, so none spans the cut, and none can begin
//     or end at it;
//   - between two characters of a run of at least kDeepInRun word
//     characters on each side: no match reaches that far into a run, and no
//     match can begin or end at the cut;
//   - between two white-space characters of a run that does not follow a
//     keyword, "is", ":" or "=": only the security-code pattern takes two
//     blanks in a row, and only right after those;
//   - before a character that cannot begin a match even at the edge of a
//     text, when the kWindow bytes before it hold no candidate of any pass and
//     no two white-space characters in a row: a match over the cut would have
//     begun at a candidate there, or be longer than the window with a blank
//     run inside it.
// npos when the text holds none yet.
std::size_t next_shape_cut(std::string_view text, std::size_t scan_from, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t at = scan_from;
  while (at < n && (s[at] & 0xC0) == 0x80) {
    ++at;
  }
  const std::size_t origin = at;
  std::size_t word_run = 0;
  std::size_t middle = std::string_view::npos;
  bool previous_space = false;
  bool run_may_match = false;
  char32_t previous = at > 0 && at < n ? character_before(text, at) : kMalformed;
  if (at > 0 && at < n && is_white_space(previous)) {
    // The run of blanks under way is judged by what came before it.
    std::size_t start = at;
    while (start > 0 && is_ascii_space(s[start - 1])) {
      --start;
    }
    previous_space = true;
    run_may_match = start == at || run_may_follow_keyword(text, start);
  }
  std::size_t candidate = find_any_candidate(text, at);
  std::size_t last_candidate = std::string_view::npos;
  std::size_t last_blank_pair = std::string_view::npos;
  std::size_t last_malformed = std::string_view::npos;
  const auto within_window = [&](std::size_t position, std::size_t p) {
    return position != std::string_view::npos && position + kWindow >= p;
  };
  while (at < n) {
    const Decoded d = decode(s, n, at);
    if (d.code_point == kIncomplete) {
      break;
    }
    const bool space = d.code_point != kMalformed && is_white_space(d.code_point);
    if (at >= from && at > 0) {
      const char32_t c = d.code_point;
      if ((is_unmatchable(previous) && !may_begin_match(c)) ||
          (is_unmatchable(c) && !may_end_match(previous))) {
        return at;
      }
      if (previous_space && space && !run_may_match) {
        return at;
      }
      if (at >= origin + kWindow && at + kLookahead <= n && candidate != at &&
          !within_window(last_candidate, at) && !within_window(last_blank_pair, at) &&
          !within_window(last_malformed, at) &&
          find_any_candidate(text.substr(at, kLookahead), 0) != 0) {
        return at;
      }
    }
    while (candidate < at + d.length) {
      last_candidate = candidate;
      candidate = find_any_candidate(text, candidate + 1);
    }
    if (d.code_point == kMalformed) {
      last_malformed = at;
    }
    if (space) {
      if (previous_space) {
        last_blank_pair = at;
      } else {
        run_may_match = run_may_follow_keyword(text, at);
      }
    }
    if (is_known_word(d.code_point)) {
      ++word_run;
      if (word_run == kDeepInRun) {
        middle = at + d.length;
      } else if (word_run == 2 * kDeepInRun) {
        if (middle >= from) {
          return middle;
        }
        middle = at + d.length;
        word_run = kDeepInRun;
      }
    } else {
      word_run = 0;
    }
    previous_space = space;
    previous = d.code_point;
    at += d.length;
  }
  return std::string_view::npos;
}

// The first cut at or after `from` in a block that began at `start`, or
// npos when the text seen so far holds none. `searched` tells how far a
// previous call found no plain cut; it is moved on. Text without punctuation
// (Chinese or Japanese prose, digits or letters without end, blank runs) has
// cuts of the other kinds, looked for once `window` bytes past `from` hold
// no plain one.
std::size_t next_cut(std::string_view text, std::size_t start, std::size_t from,
                     std::size_t window, std::size_t& searched) {
  const std::size_t resume = std::max(from, searched);
  const std::size_t plain = find_plain_cut(text, resume);
  if (plain != std::string_view::npos) {
    return plain;
  }
  searched = text.size();
  if (text.size() - from < window) {
    return std::string_view::npos;
  }
  // The block's start is a cut, so the shape of the text is judged from
  // there as if the text began there. A little before where the last search
  // stopped is enough to see the window and the runs that reach on.
  constexpr std::size_t kBack = 4 * 4 * kDeepInRun;
  const std::size_t scan_from = std::max(start, resume - std::min(resume, kBack));
  const std::size_t cut = next_shape_cut(text.substr(start), scan_from - start, from - start);
  return cut == std::string_view::npos ? cut : start + cut;
}

// The patterns are constants, so any failure of the library but a lack of
// memory is a programming error; a lack of memory is reported as such, so
// that the run ends with a message instead of an abort.
[[noreturn]] void fail_fatally(const char* what, int code) {
  if (code == PCRE2_ERROR_NOMEMORY || code == PCRE2_ERROR_HEAPLIMIT) {
    throw std::bad_alloc();
  }
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  std::fprintf(stderr, "pci_redactor: %s: %s\n", what, reinterpret_cast<const char*>(message));
  std::abort();
}

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiling the four patterns, JIT included, costs far more than redacting a
// short text, so every redactor of the process shares one compiled copy of
// each variant, made on first use. Matching only reads the compiled code;
// what a match writes stays in each Pattern's own match data.
const pcre2_code* shared_code(std::size_t pass, std::string_view source, bool valid_utf8,
                              bool partial) {
  constexpr std::size_t kVariants = 4 * 2 * 2;
  static std::array<std::once_flag, kVariants> once;
  static std::array<std::unique_ptr<pcre2_code, CodeFree>, kVariants> codes;
  const std::size_t slot = pass * 4 + (valid_utf8 ? 2 : 0) + (partial ? 1 : 0);
  std::call_once(once.at(slot), [&] {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED;
    if (!valid_utf8) {
      options |= PCRE2_MATCH_INVALID_UTF;
    }
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    std::unique_ptr<pcre2_code, CodeFree> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options,
                      &error, &error_offset, nullptr));
    if (!code) {
      fail_fatally("pattern does not compile",
                   error == PCRE2_ERROR_HEAP_FAILED ? PCRE2_ERROR_NOMEMORY : error);
    }
    // Without JIT (no executable memory, say) the interpreter gives the same
    // matches, only slower, so a failure here is not an error.
    (void)pcre2_jit_compile(code.get(),
                            PCRE2_JIT_COMPLETE | (partial ? PCRE2_JIT_PARTIAL_HARD : 0));
    codes.at(slot) = std::move(code);
  });
  return codes.at(slot).get();
}

// One pass pattern and its match buffer.
class Pattern {
 public:
  // `pass` numbers the pattern (0 to 3) for the shared compiled copies.
  // `valid_utf8` tells whether the subjects are known to be well-formed: then
  // the library skips its own check on every call, which would otherwise
  // rescan the whole text at each candidate.
  // `partial`: subjects may be the start of a longer text (match_at's
  // `more_may_follow`).
  Pattern(std::size_t pass, std::string_view source, bool valid_utf8, bool partial = false)
      : code_(shared_code(pass, source, valid_utf8, partial)) {
    match_data_.reset(pcre2_match_data_create(1, nullptr));
    if (!match_data_) {
      throw std::bad_alloc();
    }
    match_options_ = valid_utf8 ? PCRE2_NO_UTF_CHECK : 0;
  }

  // End offset of the match that starts at `start`, or nothing. With
  // `more_may_follow`, kMore when the match reached the end of the subject
  // and more text could change it.
  std::size_t match_at(std::string_view subject, std::size_t start,
                       bool more_may_follow = false) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), start,
                               match_options_ | (more_may_follow ? PCRE2_PARTIAL_HARD : 0),
                               match_data_.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      return kNoMatch;
    }
    if (rc == PCRE2_ERROR_PARTIAL) {
      return kMore;
    }
    // A match that cannot be completed (out of memory, a limit) must not let
    // the text through as if nothing had been found.
    if (rc < 0) {
      fail_fatally("matching failed", rc);
    }
    return pcre2_get_ovector_pointer(match_data_.get())[1];
  }

  static constexpr std::size_t kNoMatch = std::string_view::npos;
  static constexpr std::size_t kMore = std::string_view::npos - 1;

 private:
  const pcre2_code* code_;
  std::unique_ptr<pcre2_match_data, MatchDataFree> match_data_;
  std::uint32_t match_options_ = 0;
};

bool always(std::string_view) { return true; }

using FindCandidate = std::size_t (*)(std::string_view text, std::size_t from);
using AcceptMatch = bool (*)(std::string_view match);

// One pass: a pattern, where it can start, which of its matches are replaced
// (the card pass keeps numbers that fail the Luhn test) and by what.
struct Pass {
  Pattern pattern;
  FindCandidate find;
  AcceptMatch accept;
  std::string_view marker;

  // Replaces every accepted match in `input`; a match not accepted stays, and
  // scanning resumes after it either way. Writes the new text into `output`
  // (reusing its buffer) only when something was replaced, and returns the
  // number of replacements.
  std::uint64_t run(std::string_view input, std::string& output) {
    std::uint64_t count = 0;
    std::size_t copied = 0;
    std::size_t at = 0;
    while ((at = find(input, at)) != kNoCandidate) {
      const std::size_t end = pattern.match_at(input, at);
      if (end == Pattern::kNoMatch) {
        ++at;
        continue;
      }
      if (accept(input.substr(at, end - at))) {
        if (count == 0) {
          output.clear();
        }
        output.append(input.data() + copied, at - copied);
        output.append(marker);
        copied = end;
        ++count;
      }
      at = end;
    }
    if (count > 0) {
      output.append(input.data() + copied, input.size() - copied);
    }
    return count;
  }
};

// The four passes in the order they run: card, security code, Aadhaar, PAN.
std::array<Pass, 4> make_passes(bool valid_utf8, bool partial = false) {
  return {{
      {Pattern(0, kCardPattern, valid_utf8, partial), &find_digit_candidate, &luhn_valid,
       kCardMarker},
      {Pattern(1, kSecurityCodePattern, valid_utf8, partial), &find_keyword_candidate, &always,
       kSecurityCodeMarker},
      {Pattern(2, kAadhaarPattern, valid_utf8, partial), &find_digit_candidate, &always,
       kAadhaarMarker},
      {Pattern(3, kPanPattern, valid_utf8, partial), &find_pan_candidate, &always, kPanMarker},
  }};
}
constexpr std::size_t kSecurityCodePass = 1;

// Where a redacted block differs from the block: `length` bytes at `at`
// in the block became `out_length` bytes at `out_at` in the output.
struct Replacement {
  std::size_t at;
  std::size_t length;
  std::size_t out_at;
  std::size_t out_length;
};

// The four passes over one block at a time, with the buffers they write into.
class Redactor {
 public:
  explicit Redactor(bool valid_utf8) : passes_(make_passes(valid_utf8)) {}

  // Appends `block` after the four passes to `out` and counts the
  // replacements into `counts`; false, with `out` untouched, when nothing
  // was replaced. Only the stretches between plain cuts around a candidate
  // go through the passes: elsewhere no pass can change anything. With
  // `replaced`, also lists where `out` differs from `block`.
  bool redact_block(std::string_view block, RedactionResult& counts, std::string& out,
                    std::vector<Replacement>* replaced = nullptr) {
    bool changed = false;
    std::size_t copied = 0;
    std::size_t at = 0;
    while ((at = find_any_candidate(block, at)) != kNoCandidate) {
      const std::size_t begin = last_plain_cut(block, copied, at);
      std::size_t end = find_plain_cut(block, at);
      if (end == std::string_view::npos) {
        end = block.size();
      }
      const std::string_view stretch = block.substr(begin, end - begin);
      const std::string_view redacted = redact_stretch(stretch, counts);
      if (redacted.data() != stretch.data()) {
        changed = true;
        out.append(block.data() + copied, begin - copied);
        if (replaced != nullptr) {
          replaced->push_back(difference(stretch, redacted, begin, out.size()));
        }
        out.append(redacted);
        copied = end;
      }
      at = end;
    }
    if (changed) {
      out.append(block.data() + copied, block.size() - copied);
    }
    return changed;
  }

 private:
  // The stretch after the four passes: the stretch itself when nothing was
  // replaced, else one of this object's buffers, valid until the next call.
  std::string_view redact_stretch(std::string_view stretch, RedactionResult& counts) {
    std::string_view current = stretch;
    for (std::size_t i = 0; i < passes_.size(); ++i) {
      std::string& output = buffer_not_viewed_by(current);
      const std::uint64_t count = passes_[i].run(current, output);
      *counter(counts, i) += count;
      if (count > 0) {
        current = output;
      }
    }
    return current;
  }

  // The part of `redacted` that differs from `stretch`, which lie at `at`
  // in the block and at `out_at` in the output: mostly one marker, as a
  // stretch seldom holds two matches.
  static Replacement difference(std::string_view stretch, std::string_view redacted,
                                std::size_t at, std::size_t out_at) {
    const std::size_t shorter = std::min(stretch.size(), redacted.size());
    std::size_t same_before = 0;
    while (same_before < shorter && stretch[same_before] == redacted[same_before]) {
      ++same_before;
    }
    std::size_t same_after = 0;
    while (same_after < shorter - same_before &&
           stretch[stretch.size() - 1 - same_after] == redacted[redacted.size() - 1 - same_after]) {
      ++same_after;
    }
    return {at + same_before, stretch.size() - same_before - same_after, out_at + same_before,
            redacted.size() - same_before - same_after};
  }

  static std::uint64_t* counter(RedactionResult& result, std::size_t pass) {
    std::uint64_t* const counters[] = {&result.cards_redacted, &result.cvvs_redacted,
                                       &result.aadhaars_redacted, &result.pans_redacted};
    return counters[pass];
  }

  // Each pass reads the previous pass's output and writes into the other
  // buffer.
  std::string& buffer_not_viewed_by(std::string_view text) {
    return text.data() == buffers_[0].data() ? buffers_[1] : buffers_[0];
  }

  std::array<Pass, 4> passes_;
  std::array<std::string, 2> buffers_;
};

// A redactor for well-formed blocks, the library's own checks skipped, and
// one made only when a malformed block turns up.
class BlockRedactor {
 public:
  // `checked`: every block is known to be well-formed.
  explicit BlockRedactor(bool checked = false) : checked_(checked) {}

  bool redact_block(std::string_view block, RedactionResult& counts, std::string& out,
                    std::vector<Replacement>* replaced = nullptr) {
    if (checked_ || common::is_valid_utf8(block)) {
      return valid_.redact_block(block, counts, out, replaced);
    }
    if (!malformed_) {
      malformed_.emplace(false);
    }
    return malformed_->redact_block(block, counts, out, replaced);
  }

 private:
  bool checked_;
  Redactor valid_{true};
  std::optional<Redactor> malformed_;
};

// The matcher's White_Space (Unicode 14), exactly: the characters that the
// security-code pattern's blank runs consist of.
bool is_pattern_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// One pass over a chain: text that arrives in pieces and may have no cut at all
// (a chain of would-be matches, each overlapping the next): the pass decides
// its matches left to right as a whole-text pass does, and hands on what is
// decided. A match is decided once the text after it is long enough to
// settle it, which every pattern but the security code's does within a few
// dozen bytes; that one also takes two blank runs of any length. Those runs
// are squeezed to their first and last characters while a match is
// undecided over them, the middle kept in a temporary file, and put back
// when the run turns out not to be in a match. The pattern takes a run of
// two or more blanks whole or not at all, and no other pattern reaches over
// one, so the squeezed text matches as the whole one does.
class ChainPass final : public common::ByteSink {
 public:
  // `squeeze_above`: how much undecided text makes blank runs squeezed;
  // nullopt for a pass whose matches hold no blank run.
  ChainPass(Pass pass, std::uint64_t& count, common::ByteSink& next,
            std::optional<std::size_t> squeeze_above)
      : pass_(std::move(pass)), count_(count), next_(next), squeeze_above_(squeeze_above) {}

  base::Result<void> write(std::string_view piece) override {
    text_.append(piece);
    return run(false);
  }
  base::Result<void> finish() { return run(true); }
  std::size_t held() const { return text_.size(); }

 private:
  // Candidates this close to the end wait for more text: the finders look a
  // few characters ahead, and a match of a pattern without blank runs is at
  // most 19 digits of four bytes and their separators.
  static constexpr std::size_t kUnseen = 256;
  // A match that ends this close to the end waits too: the character after
  // it decides whether it stands.
  static constexpr std::size_t kUnseenAfterMatch = 8;
  // Bytes kept before the undecided text, for the look-behind of the
  // patterns and finders (one character).
  static constexpr std::size_t kContext = 8;
  static constexpr std::size_t kReplayPiece = std::size_t{64} << 10;

  struct Squeezed {
    std::size_t at;       // in text_: the run's last character, before which the middle goes
    std::uint64_t bytes;  // of the middle, in the middles file
  };

  base::Result<void> run(bool final) {
    const std::size_t n = final ? text_.size() : common::complete_utf8_prefix(text_);
    const std::string_view text(text_.data(), n);
    const std::size_t limit = final ? n : n - std::min(n, kUnseen);
    while (at_ < limit) {
      const std::size_t candidate = pass_.find(text, at_);
      if (candidate == kNoCandidate || candidate >= limit) {
        at_ = limit;
        break;
      }
      const std::size_t end = pass_.pattern.match_at(text, candidate, !final);
      if (end == Pattern::kMore ||
          (!final && end != Pattern::kNoMatch && n - end < kUnseenAfterMatch)) {
        at_ = candidate;
        break;
      }
      if (end == Pattern::kNoMatch) {
        at_ = candidate + 1;
        continue;
      }
      if (pass_.accept(text.substr(candidate, end - candidate))) {
        QM_TRY(copy_to(candidate));
        while (!squeezed_.empty() && squeezed_.front().at <= end) {
          middles_read_ += squeezed_.front().bytes;
          squeezed_.pop_front();
        }
        out_.append(pass_.marker);
        copied_ = end;
        ++count_;
      }
      at_ = end;
    }
    QM_TRY(copy_to(at_));
    QM_TRY(hand_on());
    if (squeeze_above_ && !final && n - at_ > *squeeze_above_) {
      QM_TRY(squeeze(n));
    }
    compact();
    return {};
  }

  // Copies the text from copied_ up to `to` to the output, middles included.
  base::Result<void> copy_to(std::size_t to) {
    while (!squeezed_.empty() && squeezed_.front().at <= to) {
      const Squeezed run = squeezed_.front();
      squeezed_.pop_front();
      out_.append(text_, copied_, run.at - copied_);
      copied_ = run.at;
      QM_TRY(hand_on());
      QM_TRY(middles_->replay_range(
          middles_read_, run.bytes,
          [&](std::string_view piece) { return next_.write(piece); }, kReplayPiece));
      middles_read_ += run.bytes;
    }
    out_.append(text_, copied_, to - copied_);
    copied_ = to;
    return {};
  }

  base::Result<void> hand_on() {
    if (out_.empty()) {
      return {};
    }
    QM_TRY(next_.write(out_));
    out_.clear();
    return {};
  }

  // Squeezes the blank runs of three characters or more in the undecided
  // text [at_, n).
  base::Result<void> squeeze(std::size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    std::string kept(text_, 0, at_);
    std::size_t at = at_;
    std::size_t removed = 0;
    std::size_t kept_from = at_;  // start of the text not yet copied into `kept`
    while (at < n) {
      std::size_t run_end = at;
      std::size_t characters = 0;
      std::size_t first_end = at;
      std::size_t last = at;
      for (;;) {
        const Decoded d = decode(s, n, run_end);
        if (d.code_point == kMalformed || d.code_point == kIncomplete ||
            !is_pattern_white_space(d.code_point)) {
          break;
        }
        if (characters++ == 0) {
          first_end = run_end + d.length;
        }
        last = run_end;
        run_end += d.length;
        if (run_end >= n) {
          break;
        }
      }
      if (characters >= 3) {
        if (!middles_) {
          QM_TRY_ASSIGN(middles_, common::TemporaryFile::create());
        }
        QM_TRY(middles_->append(std::string_view(text_).substr(first_end, last - first_end)));
        kept.append(text_, kept_from, first_end - kept_from);
        const std::size_t new_at = first_end - removed;
        removed += last - first_end;
        kept_from = last;
        if (!squeezed_.empty() && squeezed_.back().at == new_at) {
          // The same run grew since it was last squeezed.
          squeezed_.back().bytes += last - first_end;
        } else {
          squeezed_.push_back({new_at, last - first_end});
        }
      }
      at = characters > 0 ? run_end : at + decode(s, n, at).length;
    }
    if (removed == 0) {
      return {};
    }
    kept.append(text_, kept_from, std::string::npos);
    text_ = std::move(kept);
    return {};
  }

  // Drops the text that is handed on, but for the context the next
  // decisions look back at.
  void compact() {
    // Everything before at_ is handed on by now.
    const std::size_t decided = at_;
    std::size_t drop = decided - std::min(decided, kContext);
    // The kept text begins with a whole character.
    while (drop > 0 && (static_cast<unsigned char>(text_[drop]) & 0xC0) == 0x80 &&
           decided - drop < 2 * kContext) {
      --drop;
    }
    if (drop == 0 || (drop < kReplayPiece && drop < text_.size() / 2)) {
      return;
    }
    text_.erase(0, drop);
    at_ -= drop;
    copied_ -= drop;
    for (Squeezed& run : squeezed_) {
      run.at -= drop;
    }
  }

  Pass pass_;
  std::uint64_t& count_;
  common::ByteSink& next_;
  // Undecided text beyond this is an open security-code match over a blank
  // run (the rest of such a match is a few dozen bytes), which is squeezed.
  const std::optional<std::size_t> squeeze_above_;
  std::string text_;        // from a little before the undecided text to the last piece's end
  std::size_t at_ = 0;      // where the next candidate is looked for
  std::size_t copied_ = 0;  // text_ before this is handed on (or replaced); never past at_
  std::string out_;         // decided output not yet handed on
  std::deque<Squeezed> squeezed_;
  std::optional<common::TemporaryFile> middles_;
  std::uint64_t middles_read_ = 0;
};

// The blocks of `text` before its last known cut (all of it when `final`):
// each ends at the first cut at least `target` bytes after its start.
// Returns where the blocks end; what follows waits for more text.
template <typename OnBlock>
std::size_t for_each_block(std::string_view text, BlockSizes sizes, bool final,
                           std::size_t& searched, OnBlock&& on_block) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::string_view::npos;
    if (text.size() - start > sizes.target) {
      end = next_cut(text, start, start + sizes.target, sizes.punctuation_window, searched);
    }
    if (end == std::string_view::npos) {
      if (!final) {
        break;
      }
      end = text.size();
    }
    on_block(text.substr(start, end - start));
    start = end;
  }
  searched = searched > start ? searched - start : 0;
  return start;
}

}  // namespace

RedactionResult redact_text(std::string_view text, BlockSizes sizes) {
  RedactionResult result;
  result.sanitized_text.reserve(text.size() + text.size() / 8);
  BlockRedactor redactor;
  std::size_t searched = 0;
  for_each_block(text, sizes, true, searched, [&](std::string_view block) {
    if (!redactor.redact_block(block, result, result.sanitized_text)) {
      result.sanitized_text.append(block);
    }
  });
  return result;
}

RedactionResult redact_text(std::string_view text) {
  return redact_text(text, kDefaultBlockSizes);
}

// The blocks of one call are independent: they are redacted on this thread
// and a helper, each into a slot of its own, and written out in order by
// this thread. The helper lives as long as the stream, so that a call costs
// no thread start.
struct RedactionStream::Engine {
  struct Slot {
    std::string_view block;
    std::string text;  // the block redacted, when `changed`
    std::vector<Replacement> replaced;  // where `text` differs, for an edit sink
    bool changed = false;
    RedactionResult counts;
  };
  using Queue = common::OrderedWorkQueue<const Slot*>;
  // Enough for both threads to go on while the oldest block waits to be
  // written.
  static constexpr std::size_t kSlots = 4;

  Engine(BlockSizes block_sizes, bool checked_pieces)
      : sizes(block_sizes), checked(checked_pieces), redactor(checked_pieces) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Without a second processor, or a thread to be had (a process limit),
  // this thread does it all.
  void start_queue() {
    if (!queue) {
      queue.emplace(platform::usable_cores() < 2 ? 0 : 1, kSlots, common::CallerHelps::kYes);
    }
  }

  // On `thread`: 0 is this one, 1 the helper.
  const Slot& redact(Slot& slot, std::size_t thread) {
    if (thread != 0 && !helpers) {
      helpers.emplace(checked);
    }
    BlockRedactor& with = thread == 0 ? redactor : *helpers;
    slot.text.clear();
    slot.replaced.clear();
    slot.counts = RedactionResult{};
    slot.changed = with.redact_block(slot.block, slot.counts, slot.text,
                                     edits != nullptr ? &slot.replaced : nullptr);
    return slot;
  }

  // Queues `block`, first writing out the oldest block when every slot is
  // taken.
  void add(std::string_view block) {
    if (queue->full()) {
      write(*queue->take());
    }
    Slot& slot = slots[added++ % kSlots];
    slot.block = block;
    queue->submit([this, &slot](std::size_t thread) { return &redact(slot, thread); });
  }

  // Once a write fails nothing more is written, but the counts go on.
  void write(const Slot& slot) {
    if (written) {
      written = edits != nullptr ? write_edits(slot)
                                 : sink->write(slot.changed ? std::string_view(slot.text)
                                                            : slot.block);
    }
    totals->cards_redacted += slot.counts.cards_redacted;
    totals->cvvs_redacted += slot.counts.cvvs_redacted;
    totals->aadhaars_redacted += slot.counts.aadhaars_redacted;
    totals->pans_redacted += slot.counts.pans_redacted;
  }

  base::Result<void> write_edits(const Slot& slot) {
    std::size_t kept = 0;
    for (const Replacement& r : slot.replaced) {
      QM_TRY(edits->keep(r.at - kept));
      QM_TRY(edits->skip(r.length));
      QM_TRY(edits->write(std::string_view(slot.text).substr(r.out_at, r.out_length)));
      kept = r.at + r.length;
    }
    return edits->keep(slot.block.size() - kept);
  }

  const BlockSizes sizes;
  const bool checked;
  common::ByteSink* sink = nullptr;
  EditSink* edits = nullptr;  // when the sink takes edits
  RedactionResult* totals = nullptr;
  BlockRedactor redactor;
  std::optional<BlockRedactor> helpers;  // the helper thread's
  base::Result<void> written;
  std::array<Slot, kSlots> slots;
  std::uint64_t added = 0;  // block n goes to slots[n % kSlots]
  std::string head;  // held text completed by the start of a piece
  std::optional<Queue> queue;  // last: gone before what its jobs use
};

// The four passes, one after the other, over a chain: a stretch of text
// without a cut, taken as it arrives, in memory independent of its length.
class RedactionStream::Chain {
 public:
  Chain(common::ByteSink& sink, bool valid_utf8, std::size_t squeeze_above,
            RedactionResult& counts) {
    auto passes = make_passes(valid_utf8, /*partial=*/true);
    std::uint64_t* const counters[] = {&counts.cards_redacted, &counts.cvvs_redacted,
                                       &counts.aadhaars_redacted, &counts.pans_redacted};
    common::ByteSink* next = &sink;
    for (std::size_t i = passes.size(); i-- > 0;) {
      passes_[i] = std::make_unique<ChainPass>(std::move(passes[i]), *counters[i], *next,
                                               i == kSecurityCodePass
                                                   ? std::optional(squeeze_above)
                                                   : std::nullopt);
      next = passes_[i].get();
    }
  }

  // In small pieces, so that what each pass holds stays small too.
  base::Result<void> push(std::string_view text) {
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      QM_TRY(passes_[0]->write(text.substr(at, kPiece)));
    }
    return {};
  }
  base::Result<void> finish() {
    for (const auto& pass : passes_) {
      QM_TRY(pass->finish());
    }
    return {};
  }
  std::size_t held() const {
    std::size_t total = 0;
    for (const auto& pass : passes_) {
      total += pass->held();
    }
    return total;
  }

 private:
  std::array<std::unique_ptr<ChainPass>, 4> passes_;
};

RedactionStream::RedactionStream(common::ByteSink& sink, Pieces pieces)
    : RedactionStream(sink, kDefaultBlockSizes, pieces) {}

RedactionStream::RedactionStream(common::ByteSink& sink, BlockSizes sizes, Pieces pieces)
    : sink_(sink), engine_(std::make_unique<Engine>(sizes, pieces == Pieces::kValidUtf8)) {}

RedactionStream::RedactionStream(EditSink& edits, Pieces pieces)
    : RedactionStream(edits, kDefaultBlockSizes, pieces) {}

RedactionStream::RedactionStream(EditSink& edits, BlockSizes sizes, Pieces pieces)
    : RedactionStream(static_cast<common::ByteSink&>(edits), sizes, pieces) {
  edits_ = &edits;
  engine_->edits = &edits;
}

RedactionStream::~RedactionStream() = default;

std::size_t RedactionStream::held() const {
  return pending_.size() + (chain_ ? chain_->held() : 0);
}

base::Result<void> RedactionStream::push(std::string_view piece) {
  if (chain_) {
    // The chain goes on to the next plain cut, after which blocks can be
    // cut as usual again.
    const std::size_t cut = find_plain_cut(piece, 0);
    if (cut == std::string_view::npos) {
      return push_chain(piece);
    }
    QM_TRY(push_chain(piece.substr(0, cut)));
    QM_TRY(finish_chain());
    piece.remove_prefix(cut);
  }
  QM_TRY(push_blocks(piece));
  if (pending_.size() > engine_->sizes.longest_wait) {
    // No cut in sight: a chain of would-be matches, each overlapping the
    // next. The blocks before it are written; it is redacted as it comes.
    chain_ = std::make_unique<Chain>(sink_, engine_->checked, engine_->sizes.longest_undecided,
                                     counts_);
    chain_text_ = 0;
    QM_TRY(push_chain(pending_));
    pending_.clear();
    pending_.shrink_to_fit();
    searched_ = 0;
  }
  return {};
}

base::Result<void> RedactionStream::push_blocks(std::string_view piece) {
  if (pending_.empty()) {
    QM_TRY_ASSIGN(const std::size_t used, redact_blocks({}, piece, false));
    pending_.assign(piece.substr(used));
    return {};
  }
  if (pending_.size() <= engine_->sizes.target) {
    // What is held is the text after the last cut: the piece's first plain
    // cut closes it as a block of its own, so the rest of the piece is
    // redacted where it lies instead of being copied first.
    const std::size_t cut = find_plain_cut(piece, 0);
    if (cut != std::string_view::npos) {
      std::string& head = engine_->head;
      head.swap(pending_);
      head.append(piece.substr(0, cut));
      pending_.clear();
      searched_ = 0;
      const std::string_view rest = piece.substr(cut);
      QM_TRY_ASSIGN(const std::size_t used, redact_blocks(head, rest, false));
      pending_.assign(rest.substr(used));
      return {};
    }
  }
  pending_.append(piece);
  QM_TRY_ASSIGN(const std::size_t used, redact_blocks({}, pending_, false));
  pending_.erase(0, used);
  return {};
}

base::Result<void> RedactionStream::push_chain(std::string_view piece) {
  chain_text_ += piece.size();
  return chain_->push(piece);
}

// What the chain wrote stands in for all the text it took: an edit sink is
// told so once the chain is done.
base::Result<void> RedactionStream::finish_chain() {
  QM_TRY(chain_->finish());
  chain_.reset();
  if (edits_ != nullptr) {
    QM_TRY(edits_->skip(chain_text_));
  }
  return {};
}

base::Result<void> RedactionStream::finish() {
  if (chain_) {
    return finish_chain();
  }
  QM_TRY(redact_blocks({}, pending_, true));
  pending_.clear();
  return {};
}

base::Result<std::size_t> RedactionStream::redact_blocks(std::string_view head,
                                                           std::string_view text, bool final) {
  Engine& engine = *engine_;
  engine.sink = &sink_;
  engine.totals = &counts_;
  std::size_t count = 0;
  std::size_t used = 0;
  try {
    // A call of one block is done here, without a word to the helper.
    std::string_view first;
    const auto add = [&](std::string_view block) {
      if (count++ == 0) {
        first = block;
        return;
      }
      if (count == 2) {
        engine.start_queue();
        engine.add(first);
      }
      engine.add(block);
    };
    if (!head.empty()) {
      add(head);
    }
    used = for_each_block(text, engine.sizes, final, searched_, add);
    if (count == 1) {
      engine.slots[0].block = first;
      engine.write(engine.redact(engine.slots[0], 0));
    }
    while (engine.queue && !engine.queue->empty()) {
      engine.write(*engine.queue->take());
    }
  } catch (...) {
    // The blocks still queued are dropped with the queue.
    engine.queue.reset();
    throw;
  }
  if (!engine.written) {
    return std::exchange(engine.written, base::Result<void>{}).error();
  }
  return used;
}

bool luhn_valid(std::string_view text) {
  constexpr int kMinimumDigits = 11;
  constexpr int kMaximumDigits = 19;
  int digits = 0;
  int sum = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const auto c = static_cast<unsigned char>(*it);
    if (c < '0' || c > '9') {
      continue;
    }
    int value = c - '0';
    if (digits % 2 == 1) {
      value *= 2;
      if (value > 9) {
        value -= 9;
      }
    }
    sum += value;
    if (++digits > kMaximumDigits) {
      return false;
    }
  }
  return digits >= kMinimumDigits && sum % 10 == 0;
}

}  // namespace pci_redactor

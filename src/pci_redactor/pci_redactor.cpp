#include "pci_redactor/pci_redactor.hpp"

#include <pcre2.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/utf8.hpp"
#include "pci_redactor/blocks.hpp"
#include "pci_redactor/scan.hpp"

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

// A marker may be longer than what it replaces; the headroom keeps the output
// from reallocating (and copying everything written so far) near the end of a
// large text. Pages of the headroom that are never written cost no memory.
constexpr std::size_t kHeadroomDivisor = 16;
constexpr std::size_t kMinimumHeadroom = 256;

constexpr std::size_t with_headroom(std::size_t size) {
  return size + std::max(size / kHeadroomDivisor, kMinimumHeadroom);
}

// A block may end after any ASCII character that is neither a word character
// nor one that a match can contain (white space, "-", ":", "="): no match then
// spans the cut, and the look-arounds on either side see a non-word character
// there, which is what they see at the edge of a block. The markers that the
// passes insert never contain such a character, so the cut stays safe for
// every pass.
constexpr std::array<bool, 256> kCutAfter = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7F; ++c) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                      (c >= 'a' && c <= 'z') || c == '_';
    table[static_cast<std::size_t>(c)] = !word && c != '-' && c != ':' && c != '=';
  }
  return table;
}();

// The text is redacted in blocks of about `sizes.target` bytes, each cut right
// after such a character, so that the passes of a block run in buffers that
// stay in the processor's cache, and a large text costs one output buffer
// instead of one per pass. Where no cut comes within `sizes.limit`, the rest of
// the text is one block.
std::size_t block_end(std::string_view text, std::size_t start, BlockSizes sizes) {
  const std::size_t remaining = text.size() - start;
  if (remaining <= sizes.target) {
    return text.size();
  }
  const std::size_t limit = remaining <= sizes.limit ? text.size() : start + sizes.limit;
  for (std::size_t at = start + sizes.target; at < limit; ++at) {
    if (kCutAfter[static_cast<unsigned char>(text[at])]) {
      return at + 1;
    }
  }
  return text.size();
}

// Large buffers are filled front to back right after they are reserved. On
// Linux, huge pages make that first touch many times cheaper: one fault per
// 2 MiB instead of one per 4 KiB, which on virtual machines costs more than
// the copying itself.
void advise_huge_pages(std::string& buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  if (last > first) {
    // Only advice: the buffer works the same without it.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)buffer;
#endif
}

[[noreturn]] void fail_fatally(const char* what, int code) {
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

// One compiled pass pattern and its match buffer.
class Pattern {
 public:
  // `valid_utf8` tells whether the subjects are known to be well-formed: then
  // the library skips its own check on every call, which would otherwise
  // rescan the whole text at each candidate.
  Pattern(std::string_view source, bool valid_utf8) {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED;
    if (!valid_utf8) {
      options |= PCRE2_MATCH_INVALID_UTF;
    }
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              options, &error, &error_offset, nullptr));
    if (!code_) {
      fail_fatally("pattern does not compile", error);
    }
    // Without JIT (no executable memory, say) the interpreter gives the same
    // matches, only slower, so a failure here is not an error.
    (void)pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
    match_data_.reset(pcre2_match_data_create(1, nullptr));
    if (!match_data_) {
      std::abort();
    }
    match_options_ = valid_utf8 ? PCRE2_NO_UTF_CHECK : 0;
  }

  // End offset of the match that starts at `start`, or nothing.
  std::size_t match_at(std::string_view subject, std::size_t start) {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), start, match_options_, match_data_.get(),
                               nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      return kNoMatch;
    }
    // A match that cannot be completed (out of memory, a limit) must not let
    // the text through as if nothing had been found.
    if (rc < 0) {
      fail_fatally("matching failed", rc);
    }
    return pcre2_get_ovector_pointer(match_data_.get())[1];
  }

  static constexpr std::size_t kNoMatch = std::string_view::npos;

 private:
  std::unique_ptr<pcre2_code, CodeFree> code_;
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
          if (output.capacity() < with_headroom(input.size())) {
            output.reserve(with_headroom(input.size()));
            advise_huge_pages(output);
          }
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

class Redactor {
 public:
  Redactor(bool valid_utf8, BlockSizes sizes)
      : sizes_(sizes),
        passes_{{
            {Pattern(kCardPattern, valid_utf8), &find_digit_candidate, &luhn_valid, kCardMarker},
            {Pattern(kSecurityCodePattern, valid_utf8), &find_keyword_candidate, &always,
             kSecurityCodeMarker},
            {Pattern(kAadhaarPattern, valid_utf8), &find_digit_candidate, &always,
             kAadhaarMarker},
            {Pattern(kPanPattern, valid_utf8), &find_pan_candidate, &always, kPanMarker},
        }} {}

  // Redacts `text`. When the caller hands its buffer over (`owned`, which
  // `text` views), that buffer is released as soon as nothing refers to it.
  RedactionResult redact(std::string_view text, std::string* owned) {
    RedactionResult result;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = block_end(text, start, sizes_);
      // A block this large is the rest of the text (no cut was found): what
      // the next pass does not read is released at once, so that no more
      // than two copies of the text are alive at any time.
      const bool large = end - start > sizes_.limit;
      std::string_view block = text.substr(start, end - start);
      int current = -1;  // which scratch buffer `block` views; -1: the input
      for (std::size_t i = 0; i < passes_.size(); ++i) {
        const int next = current == 0 ? 1 : 0;
        const std::uint64_t count = passes_[i].run(block, scratch_[next]);
        *counter(result, i) += count;
        if (count == 0) {
          continue;
        }
        const int previous = current;
        current = next;
        block = scratch_[current];
        if (large && previous >= 0) {
          std::string().swap(scratch_[previous]);
        } else if (large && owned != nullptr) {
          if (start > 0) {
            start_output(text, start);
          }
          std::string().swap(*owned);
          owned = nullptr;  // nothing of it is left to release or return
        }
      }
      if (current >= 0 && start == 0 && end == text.size()) {
        // One block made the whole text: its last buffer is the result.
        result.sanitized_text = std::move(scratch_[current]);
        return result;
      }
      if (current >= 0) {
        start_output(text, start);
      }
      if (output_started_) {
        output_.append(block);
        if (owned != nullptr) {
          release_copied(*owned, end);
        }
      }
      start = end;
    }
    if (output_started_) {
      result.sanitized_text = std::move(output_);
    } else if (owned != nullptr) {
      result.sanitized_text = std::move(*owned);  // nothing was replaced
    } else {
      result.sanitized_text.reserve(text.size());
      advise_huge_pages(result.sanitized_text);
      result.sanitized_text.append(text);
    }
    return result;
  }

 private:
  static std::uint64_t* counter(RedactionResult& result, std::size_t pass) {
    std::uint64_t* const counters[] = {&result.cards_redacted, &result.cvvs_redacted,
                                       &result.aadhaars_redacted, &result.pans_redacted};
    return counters[pass];
  }

  // The output is made only when something is replaced; it begins with the
  // unchanged text before the first block that changed.
  void start_output(std::string_view text, std::size_t block_start) {
    if (output_started_) {
      return;
    }
    output_.reserve(with_headroom(text.size()));
    advise_huge_pages(output_);
    output_.append(text.substr(0, block_start));
    output_started_ = true;
  }

  // Gives the pages of the caller's text that are already copied into the
  // output back to the system, so that a multi-gigabyte log costs about its
  // own size in memory rather than twice that. Nothing reads those bytes again
  // (they read as zeros from then on). Whole 2 MiB units only, so that huge
  // pages are never split, and in batches, to keep system calls few.
  void release_copied(const std::string& owned, std::size_t upto) {
    assert(upto <= owned.size());
#if defined(__linux__) && defined(MADV_DONTNEED)
    constexpr std::uintptr_t kUnit = std::uintptr_t{2} << 20;
    constexpr std::uintptr_t kBatch = std::uintptr_t{32} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(owned.data());
    const std::uintptr_t first = std::max(released_upto_, (begin + kUnit - 1) & ~(kUnit - 1));
    const std::uintptr_t last = (begin + upto) & ~(kUnit - 1);
    if (last >= first + kBatch) {
      (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
      released_upto_ = last;
    }
#else
    (void)owned;
    (void)upto;
#endif
  }

  BlockSizes sizes_;
  std::array<Pass, 4> passes_;
  std::array<std::string, 2> scratch_;
  std::string output_;
  bool output_started_ = false;
  std::uintptr_t released_upto_ = 0;
};

}  // namespace

RedactionResult redact_text(std::string_view text, BlockSizes sizes) {
  // Checked once here, so that no match call has to check again.
  return Redactor(common::is_valid_utf8(text), sizes).redact(text, nullptr);
}

RedactionResult redact_owned_text(std::string text, BlockSizes sizes) {
  return Redactor(common::is_valid_utf8(text), sizes).redact(text, &text);
}

RedactionResult redact_text(std::string_view text) {
  return redact_text(text, kDefaultBlockSizes);
}

RedactionResult redact_owned_text(std::string text) {
  return redact_owned_text(std::move(text), kDefaultBlockSizes);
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

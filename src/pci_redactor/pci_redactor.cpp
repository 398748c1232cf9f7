#include "pci_redactor/pci_redactor.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/utf8.hpp"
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

// A marker may be longer than what it replaces; the headroom keeps a pass
// from reallocating (and copying everything written so far) near the end of a
// large text. Pages of the headroom that are never written cost no memory.
constexpr std::size_t kHeadroomDivisor = 16;
constexpr std::size_t kMinimumHeadroom = 256;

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

// One pass over `input`: every match whose text `accept`s is replaced by
// `marker`; a match not accepted stays, and scanning resumes after it either
// way. Writes the new text into `output` (reusing its buffer) only when
// something was replaced, and returns the number of replacements.
std::uint64_t run_pass(std::string_view input, Pattern& pattern,
                       std::size_t (*find)(std::string_view, std::size_t),
                       bool (*accept)(std::string_view), std::string_view marker,
                       std::string& output) {
  std::uint64_t count = 0;
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = find(input, at)) != kNoCandidate) {
    const std::size_t end = pattern.match_at(input, at);
    if (end == Pattern::kNoMatch) {
      ++at;
      continue;
    }
    const std::string_view match = input.substr(at, end - at);
    if (accept(match)) {
      if (count == 0) {
        output.clear();
        output.reserve(input.size() + std::max(input.size() / kHeadroomDivisor, kMinimumHeadroom));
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

}  // namespace

RedactionResult redact_owned_text(std::string text) {
  // Checked once here, so that no match call has to check again.
  const bool valid_utf8 = common::is_valid_utf8(text);
  std::string spare;
  const auto pass = [&](std::string_view source, std::size_t (*find)(std::string_view, std::size_t),
                        bool (*accept)(std::string_view), std::string_view marker) {
    Pattern pattern(source, valid_utf8);
    const std::uint64_t count = run_pass(text, pattern, find, accept, marker, spare);
    if (count > 0) {
      // The old text's buffer becomes the next pass's output buffer.
      text.swap(spare);
    }
    return count;
  };

  RedactionResult result;
  result.cards_redacted = pass(kCardPattern, &find_digit_candidate, &luhn_valid, kCardMarker);
  result.cvvs_redacted =
      pass(kSecurityCodePattern, &find_keyword_candidate, &always, kSecurityCodeMarker);
  result.aadhaars_redacted = pass(kAadhaarPattern, &find_digit_candidate, &always, kAadhaarMarker);
  result.pans_redacted = pass(kPanPattern, &find_pan_candidate, &always, kPanMarker);
  result.sanitized_text = std::move(text);
  return result;
}

RedactionResult redact_text(std::string_view text) {
  return redact_owned_text(std::string(text));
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

#include "pci_redactor/pci_redactor.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>
#include <utility>

#include "common/platform.hpp"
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

// The first position after `from` where a block may end, or npos.
std::size_t next_cut(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (kCutAfter[static_cast<unsigned char>(text[at])]) {
      return at + 1;
    }
  }
  return std::string_view::npos;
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
      fail_fatally("pattern does not compile", error == PCRE2_ERROR_HEAP_FAILED
                                                   ? PCRE2_ERROR_NOMEMORY
                                                   : error);
    }
    // Without JIT (no executable memory, say) the interpreter gives the same
    // matches, only slower, so a failure here is not an error.
    (void)pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
    match_data_.reset(pcre2_match_data_create(1, nullptr));
    if (!match_data_) {
      throw std::bad_alloc();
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

// The four passes over one block at a time, with the buffers they write into.
class Redactor {
 public:
  explicit Redactor(bool valid_utf8)
      : passes_{{
            {Pattern(kCardPattern, valid_utf8), &find_digit_candidate, &luhn_valid, kCardMarker},
            {Pattern(kSecurityCodePattern, valid_utf8), &find_keyword_candidate, &always,
             kSecurityCodeMarker},
            {Pattern(kAadhaarPattern, valid_utf8), &find_digit_candidate, &always,
             kAadhaarMarker},
            {Pattern(kPanPattern, valid_utf8), &find_pan_candidate, &always, kPanMarker},
        }} {}

  // The block after the four passes, counted into `counts`. The view is
  // `block` itself when nothing was replaced, else one of this object's
  // buffers, valid until the next call.
  std::string_view redact_block(std::string_view block, RedactionResult& counts) {
    std::string_view current = block;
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

 private:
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
  std::string_view redact_block(std::string_view block, RedactionResult& counts) {
    if (common::is_valid_utf8(block)) {
      return valid_.redact_block(block, counts);
    }
    if (!malformed_) {
      malformed_.emplace(false);
    }
    return malformed_->redact_block(block, counts);
  }

 private:
  Redactor valid_{true};
  std::optional<Redactor> malformed_;
};

// The blocks of `text` before its last possible cut (all of it when `final`):
// each ends at the first cut at least `target` bytes after its start.
// Returns where the blocks end; what follows waits for more text.
template <typename OnBlock>
std::size_t for_each_block(std::string_view text, std::size_t target, bool final,
                           std::size_t& searched, OnBlock&& on_block) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::string_view::npos;
    if (text.size() - start > target) {
      end = next_cut(text, std::max(start + target, searched));
      if (end == std::string_view::npos) {
        // Nothing before here needs searching again when more text comes.
        searched = text.size();
      }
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
  for_each_block(text, sizes.target, true, searched, [&](std::string_view block) {
    result.sanitized_text.append(redactor.redact_block(block, result));
  });
  return result;
}

RedactionResult redact_text(std::string_view text) {
  return redact_text(text, kDefaultBlockSizes);
}

// The blocks of one call are independent: with a second processor, the
// later half of them is redacted on a helper thread while this one does the
// first half, and the helper's output follows in order.
struct RedactionStream::Engine {
  BlockRedactor redactor;
  bool use_helper = common::usable_cores() > 1;
  std::optional<BlockRedactor> helper_redactor;
  std::string helper_output;
  RedactionResult helper_counts;
  std::exception_ptr helper_failure;  // what the helper threw, for this thread to throw
  std::vector<std::string_view> blocks;
};

RedactionStream::RedactionStream(common::ByteSink& sink)
    : RedactionStream(sink, kDefaultBlockSizes) {}

RedactionStream::RedactionStream(common::ByteSink& sink, BlockSizes sizes)
    : sink_(sink), target_(sizes.target), engine_(std::make_unique<Engine>()) {}

RedactionStream::~RedactionStream() = default;

common::Result<void> RedactionStream::push(std::string_view piece) {
  if (pending_.empty()) {
    QM_TRY_ASSIGN(const std::size_t used, redact_blocks(piece, false));
    pending_.assign(piece.substr(used));
    return {};
  }
  pending_.append(piece);
  QM_TRY_ASSIGN(const std::size_t used, redact_blocks(pending_, false));
  pending_.erase(0, used);
  return {};
}

common::Result<void> RedactionStream::finish() {
  QM_TRY(redact_blocks(pending_, true));
  pending_.clear();
  return {};
}

common::Result<std::size_t> RedactionStream::redact_blocks(std::string_view text, bool final) {
  Engine& engine = *engine_;
  engine.blocks.clear();
  const std::size_t used = for_each_block(text, target_, final, searched_, [&](std::string_view block) {
    engine.blocks.push_back(block);
  });
  const std::span<const std::string_view> blocks = engine.blocks;
  std::size_t mine = blocks.size();
  std::thread helper;
  if (engine.use_helper && blocks.size() >= 2) {
    mine = blocks.size() / 2;
    if (!engine.helper_redactor) {
      engine.helper_redactor.emplace();
    }
    engine.helper_output.clear();
    try {
      helper = std::thread([&engine, later = blocks.subspan(mine)] {
        try {
          for (const auto block : later) {
            engine.helper_output.append(
                engine.helper_redactor->redact_block(block, engine.helper_counts));
          }
        } catch (...) {
          engine.helper_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): this one does it all.
      engine.use_helper = false;
      mine = blocks.size();
    }
  }
  common::Result<void> written;
  try {
    for (const auto block : blocks.first(mine)) {
      if (written) {
        written = sink_.write(engine.redactor.redact_block(block, counts_));
      }
    }
  } catch (...) {
    if (helper.joinable()) {
      helper.join();
    }
    throw;
  }
  if (helper.joinable()) {
    helper.join();
    if (engine.helper_failure) {
      std::rethrow_exception(std::exchange(engine.helper_failure, nullptr));
    }
    if (written) {
      written = sink_.write(engine.helper_output);
    }
    counts_.cards_redacted += std::exchange(engine.helper_counts.cards_redacted, 0);
    counts_.cvvs_redacted += std::exchange(engine.helper_counts.cvvs_redacted, 0);
    counts_.aadhaars_redacted += std::exchange(engine.helper_counts.aadhaars_redacted, 0);
    counts_.pans_redacted += std::exchange(engine.helper_counts.pans_redacted, 0);
  }
  if (!written) {
    return std::move(written).error();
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

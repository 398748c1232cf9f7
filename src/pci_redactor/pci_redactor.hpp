#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/spill.hpp"
#include "pci_redactor/edits.hpp"

// Removes payment-card numbers, card security codes, Aadhaar numbers and PAN
// numbers from a text. The functions keep no state between calls and may be
// called from any thread; a RedactionStream holds the state of one text and
// is used by one thread at a time. Running out of memory throws
// std::bad_alloc.
namespace pci_redactor {

struct RedactionResult {
  std::string sanitized_text;
  std::uint64_t cards_redacted = 0;     // Luhn-valid card numbers only
  std::uint64_t cvvs_redacted = 0;      // security-code phrases
  std::uint64_t aadhaars_redacted = 0;  // Aadhaar numbers
  std::uint64_t pans_redacted = 0;      // PAN numbers
};

// Runs the card, security-code, Aadhaar and PAN passes in that order, each over
// the previous one's output, and counts the replacements of each. Never fails.
// `text` is UTF-8; should malformed bytes slip in, they are copied through
// unchanged and match nothing, and everything around them is still redacted.
RedactionResult redact_text(std::string_view text);

// True when `text` holds 11 to 19 ASCII digits (other characters are skipped)
// whose Luhn (mod 10) checksum is zero.
bool luhn_valid(std::string_view text);

struct BlockSizes;

// redact_text for a text that arrives in pieces (cut anywhere), in memory
// independent of its length: the sanitized text goes to `sink` in pieces as
// it is made, and the counts are known after finish(). The pieces written
// joined, and the counts, are what redact_text gives for the pieces joined.
// One thread at a time; it keeps one more thread of its own for the work
// while it lives, where a second processor is there.
class RedactionStream {
 public:
  // What the pieces are known to be: with kValidUtf8, the text they make up
  // joined was checked as UTF-8 on its way in (the pieces themselves may cut
  // characters), and its blocks are not checked again; a malformed byte in
  // it is then undefined behaviour.
  enum class Pieces { kAnyBytes, kValidUtf8 };

  explicit RedactionStream(common::ByteSink& sink, Pieces pieces = Pieces::kAnyBytes);
  RedactionStream(common::ByteSink& sink, BlockSizes sizes, Pieces pieces = Pieces::kAnyBytes);
  // The sanitized text told to `edits` as edits of the text pushed: the
  // text that stays is only kept, not written, and so costs nothing to hold.
  explicit RedactionStream(EditSink& edits, Pieces pieces = Pieces::kAnyBytes);
  RedactionStream(EditSink& edits, BlockSizes sizes, Pieces pieces = Pieces::kAnyBytes);
  ~RedactionStream();

  // Fails only when the sink does; the stream is then of no further use.
  base::Result<void> push(std::string_view piece);
  base::Result<void> finish();
  // The counts so far; `sanitized_text` stays empty.
  const RedactionResult& counts() const { return counts_; }
  // Bytes pushed but not yet redacted, whatever the text: up to a cut
  // after them, or, in a chain of would-be matches without a cut (four-digit
  // groups one blank apart, keywords one blank apart, a keyword before an
  // endless blank run), up to where the matches found so far are settled.
  std::size_t held() const;

 private:
  struct Engine;
  class Chain;
  base::Result<void> push_blocks(std::string_view piece);
  base::Result<void> push_chain(std::string_view piece);
  base::Result<void> finish_chain();
  // Redacts `head` (when not empty) as one block, then the blocks of
  // `text`; returns how much of `text` they took.
  base::Result<std::size_t> redact_blocks(std::string_view head, std::string_view text,
                                            bool final);

  common::ByteSink& sink_;
  EditSink* edits_ = nullptr;  // the sink, when it takes edits
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Chain> chain_;  // while the text has no cut in sight
  std::uint64_t chain_text_ = 0;  // how much of the text went into chain_
  std::string pending_;       // text not yet redacted: no block can end in it yet
  std::size_t searched_ = 0;  // how far pending_ is known to hold no cut
  RedactionResult counts_;
};

}  // namespace pci_redactor

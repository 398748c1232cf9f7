#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Removes payment-card numbers, card security codes, Aadhaar numbers and PAN
// numbers from a text. Pure functions: they keep no state between calls and
// may be called from any thread.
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

// The same, taking over the buffer of `text`, whose pages are given back as
// the output grows: a large input then costs little more than its own size in
// memory, where redact_text needs the input and the output side by side.
RedactionResult redact_owned_text(std::string text);

// True when `text` holds 11 to 19 ASCII digits (other characters are skipped)
// whose Luhn (mod 10) checksum is zero.
bool luhn_valid(std::string_view text);

}  // namespace pci_redactor

// Feeds arbitrary bytes (malformed UTF-8 included) to the redactor and checks
// that cutting the text into the smallest blocks changes nothing: a match that
// spans a cut, or a cut inside a character, would show up as a difference.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pci_redactor/blocks.hpp"
#include "pci_redactor/pci_redactor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = pci_redactor::redact_text(text);
  const auto cut = pci_redactor::redact_text(text, pci_redactor::BlockSizes{1});
  if (whole.sanitized_text != cut.sanitized_text ||
      whole.cards_redacted != cut.cards_redacted || whole.cvvs_redacted != cut.cvvs_redacted ||
      whole.aadhaars_redacted != cut.aadhaars_redacted ||
      whole.pans_redacted != cut.pans_redacted) {
    std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes (malformed UTF-8 included) to the redactor and checks
// that cutting the text into the smallest blocks changes nothing: a match that
// spans a cut, or a cut inside a character, would show up as a difference.
// The same text streamed in small pieces, redacted pass by pass with blank
// runs squeezed as early as they can be, must give the same result too. The
// edit log and its replay have a target of their own (redaction_edits_fuzz),
// which keeps this one fast.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/spill.hpp"
#include "helper_threads.hpp"
#include "pci_redactor/blocks.hpp"
#include "pci_redactor/pci_redactor.hpp"

namespace {

struct StringSink final : common::ByteSink {
  std::string text;
  base::Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
};

bool same(const pci_redactor::RedactionResult& a, const pci_redactor::RedactionResult& b,
          std::string_view b_text) {
  return a.sanitized_text == b_text && a.cards_redacted == b.cards_redacted &&
         a.cvvs_redacted == b.cvvs_redacted && a.aadhaars_redacted == b.aadhaars_redacted &&
         a.pans_redacted == b.pans_redacted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::HelperThreadsSometimes helpers;
  helpers.for_input(size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = pci_redactor::redact_text(text);
  const auto cut = pci_redactor::redact_text(text, pci_redactor::BlockSizes{1});
  if (!same(whole, cut, cut.sanitized_text)) {
    std::abort();
  }
  StringSink sink;
  pci_redactor::RedactionStream stream(sink, pci_redactor::BlockSizes{0, 0, 0, 0});
  const std::size_t piece = 1 + size % 7;
  for (std::size_t at = 0; at < size; at += piece) {
    if (!stream.push(text.substr(at, piece))) {
      std::abort();
    }
  }
  if (!stream.finish() || !same(whole, stream.counts(), sink.text)) {
    std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes to the redactor told as edits of its input (the edit
// log of a file redacted in two reads), in small blocks, and makes the text
// again by replaying those edits over the input fed in pieces: the result and
// the counts must be those of redacting the whole text at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/spill.hpp"
#include "helper_threads.hpp"
#include "pci_redactor/blocks.hpp"
#include "pci_redactor/edits.hpp"
#include "pci_redactor/pci_redactor.hpp"

namespace {

struct StringSink final : common::ByteSink {
  std::string text;
  base::Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::HelperThreadsSometimes helpers;
  helpers.for_input(size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = pci_redactor::redact_text(text);

  const std::size_t piece = 1 + size % 7;
  pci_redactor::EditLog edits(64);
  pci_redactor::BlockSizes small{1};
  small.longest_wait = 1 + size % 97;
  pci_redactor::RedactionStream edited(edits, small);
  for (std::size_t at = 0; at < size; at += piece) {
    if (!edited.push(text.substr(at, piece))) {
      std::abort();
    }
  }
  if (!edited.finish() || !edits.close()) {
    std::abort();
  }
  StringSink made;
  pci_redactor::EditLog::Replay replay(edits, made);
  for (std::size_t at = 0; at < size; at += piece + 2) {
    if (!replay.feed(text.substr(at, piece + 2))) {
      std::abort();
    }
  }
  const auto counts = edited.counts();
  if (!replay.finish() || whole.sanitized_text != made.text ||
      whole.cards_redacted != counts.cards_redacted ||
      whole.cvvs_redacted != counts.cvvs_redacted ||
      whole.aadhaars_redacted != counts.aadhaars_redacted ||
      whole.pans_redacted != counts.pans_redacted) {
    std::abort();
  }
  return 0;
}

#include <string>

#include "common/spill.hpp"
#include "main/modes.hpp"
#include "pci_redactor/pci_redactor.hpp"

namespace cli {
namespace {

// The counts come before the text, so the sanitized text is kept until the
// input ends: this much in memory, the rest in a temporary file.
constexpr std::size_t kSanitizedInMemory = std::size_t{16} << 20;

}  // namespace

common::Result<void> run_redact_mode(const ArgumentList& args, std::size_t, Console& console) {
  TextSource source = TextSource::resolve(args, "--redact", kRedactDemoText);
  common::SpillBuffer sanitized(kSanitizedInMemory);
  using Pieces = pci_redactor::RedactionStream::Pieces;
  pci_redactor::RedactionStream stream(
      sanitized, source.checks_utf8() ? Pieces::kValidUtf8 : Pieces::kAnyBytes);
  {
    // Each piece is redacted while the next one is read and checked.
    BackgroundConsumer redact([&](std::string_view piece) { return stream.push(piece); });
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY(source.read(redact, /*keep_for_reread=*/false, &progress));
    QM_TRY(redact.finish());
  }
  QM_TRY(stream.finish());
  const auto& result = stream.counts();
  console.out << "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7] Executing PCI-DSS & "
                 "Data Redaction Scan...\n";
  console.out << "   \xE2\x94\x9C\xE2\x94\x80 Cards Redacted:    "
              << result.cards_redacted << "\n"
              << "   \xE2\x94\x9C\xE2\x94\x80 CVVs Redacted:     "
              << result.cvvs_redacted << "\n"
              << "   \xE2\x94\x9C\xE2\x94\x80 Aadhaars Redacted: "
              << result.aadhaars_redacted << "\n"
              << "   \xE2\x94\x9C\xE2\x94\x80 PANs Redacted:     "
              << result.pans_redacted << "\n";
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    return sanitized.copy_to(console.product->stream());
  }
  console.out << "\n\xF0\x9F\x93\x84 Sanitized Text Output:\n";
  QM_TRY(sanitized.copy_to(console.out));
  console.out << "\n\n";
  return {};
}

}  // namespace cli

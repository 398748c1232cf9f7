#include <string>

#include "main/modes.hpp"
#include "pci_redactor/pci_redactor.hpp"

namespace cli {

common::Result<void> run_redact_mode(const ArgumentList& args, std::size_t, Console& console) {
  std::string text = resolve_input_text(args, "--redact", kRedactDemoText);
  console.out << "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7] Executing PCI-DSS & Data Redaction Scan...\n";
  // The input is handed over rather than copied: logs of several gigabytes
  // are redacted with this mode.
  const auto result = pci_redactor::redact_owned_text(std::move(text));
  console.out << "   \xE2\x94\x9C\xE2\x94\x80 Cards Redacted:    " << result.cards_redacted << "\n"
              << "   \xE2\x94\x9C\xE2\x94\x80 CVVs Redacted:     " << result.cvvs_redacted << "\n"
              << "   \xE2\x94\x9C\xE2\x94\x80 Aadhaars Redacted: " << result.aadhaars_redacted << "\n"
              << "   \xE2\x94\x9C\xE2\x94\x80 PANs Redacted:     " << result.pans_redacted << "\n";
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream().write(result.sanitized_text.data(),
                                    static_cast<std::streamsize>(result.sanitized_text.size()));
    return {};
  }
  console.out << "\n\xF0\x9F\x93\x84 Sanitized Text Output:\n";
  console.out.write(result.sanitized_text.data(),
                    static_cast<std::streamsize>(result.sanitized_text.size()));
  console.out << "\n\n";
  return {};
}

}  // namespace cli

/*
 * Scans the text input for clinical keywords and renders the hits as a SOAP note, written either
 * to the product or to the console.
 */
#include <string>

#include "clinical/clinical.hpp"
#include "main/modes.hpp"

namespace cli {

base::Result<void> run_medical_mode(const ArgumentList& args, std::size_t, Console& console) {
  TextSource source = resolve_text_input(args, "--medical", kMedicalDemoText, console);
  QM_TRY_ASSIGN(const auto hits, scan_for_keywords(source, clinical::clinical_keywords(), console));
  const std::string patient_id = option_value(args, "--patient-id")
                                     .value_or(std::string(kDefaultPatientId));
  const auto note = clinical::note_from_keywords(patient_id, hits);
  // The product is opened only after the scan has succeeded, so input that fails leaves it
  // untouched.
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream() << clinical::render_soap_note(note);
    return {};
  }
  console.out << clinical::render_soap_note(note) << "\n";
  return {};
}

}  // namespace cli

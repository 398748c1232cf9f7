#include <string>

#include "clinical/clinical.hpp"
#include "main/modes.hpp"

namespace cli {

common::Result<void> run_medical_mode(const ArgumentList& args, std::size_t, Console& console) {
  const std::string dictation = resolve_input_text(args, "--medical", kMedicalDemoText);
  const std::string patient_id =
      option_value(args, "--patient-id").value_or(std::string(kDefaultPatientId));
  const auto note = clinical::normalize_clinical_dictation(patient_id, dictation);
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream() << clinical::render_soap_note(note);
    return {};
  }
  console.out << clinical::render_soap_note(note) << "\n";
  return {};
}

}  // namespace cli

#include <string>

#include "clinical/clinical.hpp"
#include "common/keywords.hpp"
#include "main/modes.hpp"

namespace cli {

common::Result<void> run_medical_mode(const ArgumentList& args, std::size_t, Console& console) {
  TextSource source = TextSource::resolve(args, "--medical", kMedicalDemoText);
  common::KeywordScanner scanner(clinical::clinical_keywords());
  {
    // The scan runs beside the reading and checking of the input.
    BackgroundConsumer scan([&](std::string_view piece) -> common::Result<void> {
      scanner.feed(piece);
      return {};
    });
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY(source.read(scan, /*keep_for_reread=*/false, &progress));
    QM_TRY(scan.finish());
  }
  const std::string patient_id = option_value(args, "--patient-id")
                                     .value_or(std::string(kDefaultPatientId));
  const auto note = clinical::note_from_keywords(patient_id, scanner.hits());
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream() << clinical::render_soap_note(note);
    return {};
  }
  console.out << clinical::render_soap_note(note) << "\n";
  return {};
}

}  // namespace cli

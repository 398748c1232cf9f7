#pragma once

#include <string>
#include <string_view>
#include <vector>

// Clinical SOAP notes built from a dictation by fixed keyword rules. Pure
// functions: they print nothing, never fail and may run on any thread.
namespace clinical {

struct Prescription {
  std::string medication;
  std::string dose;
  std::string timing;
  std::string duration;
};

struct SoapNote {
  std::string patient_id;
  std::string transcript;  // the dictation as given; kept with the note, never printed
  std::string subjective;  // may end in ", " (the renderer drops it)
  std::string objective;
  std::string assessment;
  std::vector<Prescription> plan;  // one or two rows, never empty
};

// The note for `dictation`. Keywords are matched in a lower-cased copy as
// plain substrings; the patient identifier takes no part in matching.
SoapNote normalize_clinical_dictation(std::string_view patient_id, std::string_view dictation);

// The note laid out for the console, ending in "\n".
std::string render_soap_note(const SoapNote& note);

}  // namespace clinical

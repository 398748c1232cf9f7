#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/keywords.hpp"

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
// plain substrings; the patient identifier takes no part in matching. The
// program builds its notes from a scan (note_from_keywords); this whole-text
// form is the reference the tests hold the scanned notes to.
SoapNote normalize_clinical_dictation(std::string_view patient_id, std::string_view dictation);

// The keywords the rules test, for a dictation scanned in pieces
// (common::KeywordScanner).
std::span<const std::string_view> clinical_keywords();

// The note for a dictation in which `hits` (over clinical_keywords()) were
// found: what normalize_clinical_dictation gives, except that the transcript,
// which is never printed, stays empty.
SoapNote note_from_keywords(std::string_view patient_id, const common::KeywordHits& hits);

// The note laid out for the console, ending in "\n".
std::string render_soap_note(const SoapNote& note);

}  // namespace clinical

/*
 * Turns the keywords found in a dictation into a four-part note and lays that note out as text.
 * Each part comes from its own rule function, which sees the keyword hits and not the words around
 * them, so no part depends on another. The whole-text form scans first, builds its note through
 * note_from_keywords and then adds the transcript. Rendering works from the finished note alone.
 */
#include "clinical/clinical.hpp"

#include "common/keywords.hpp"
#include "common/layout.hpp"

namespace clinical {
namespace {

constexpr std::string_view kRule = common::kRuleLine;

// Every keyword the rules below test.
constexpr std::string_view kKeywords[] = {
    "fever",   "cough",        "headache", "pain",        "chest pain", "body ache", "fatigue",
    "bp",      "pulse",        "temp",     "viral",       "diabetes",   "sugar",     "hypertension",
    "paracetamol", "dolo",     "pantop",   "acidity",     "gas"};

// Listed in this order when present. "pain" alone opens the sentence but is
// never listed; "body ache" and "fatigue" are listed but open nothing.
constexpr std::string_view kListedSymptoms[] = {"fever",      "cough",     "headache",
                                                "chest pain", "body ache", "fatigue"};

// A dictation with "cough" and then "fever" gives "Patient reports acute symptoms: fever, cough,
// ", trailing separator included. "chest pain" passes the first test too, because it contains
// "pain".
std::string subjective_for(const common::KeywordHits& text) {
  if (!text.contains_any({"fever", "cough", "headache", "pain"})) {
    return "No acute constitutional symptoms verbally reported.";
  }
  std::string out = "Patient reports acute symptoms: ";
  for (const auto symptom : kListedSymptoms) {
    if (text.contains(symptom)) {
      out.append(symptom).append(", ");
    }
  }
  return out;
}

std::string objective_for(const common::KeywordHits& text) {
  if (text.contains_any({"bp", "pulse", "temp"})) {
    return "Vitals captured in dictation: Normal range.";
  }
  return "General physical exam: Alert, oriented, non-toxic appearance.";
}

// The first matching rule wins, so order is priority: hits for both "fever" and "sugar" give the
// viral assessment, and "bp" counts here only when neither earlier rule matched.
std::string assessment_for(const common::KeywordHits& text) {
  if (text.contains_any({"fever", "viral"})) {
    return "Acute Viral Syndrome / Upper Respiratory Tract Infection (ICD-10: J06.9)";
  }
  if (text.contains_any({"diabetes", "sugar"})) {
    return "Type 2 Diabetes Mellitus - Follow Up (ICD-10: E11.9)";
  }
  if (text.contains_any({"hypertension", "bp"})) {
    return "Essential Primary Hypertension (ICD-10: I10)";
  }
  return "Clinical Evaluation - Symptomatic Management";
}

// Unlike the assessment rules, the two medication tests are independent: "fever" with "gas" gives
// two rows, Dolo before Pantop.
std::vector<Prescription> plan_for(const common::KeywordHits& text) {
  std::vector<Prescription> plan;
  if (text.contains_any({"paracetamol", "dolo", "fever"})) {
    plan.push_back(
        {"Tab. Dolo 650mg (Paracetamol)", "650 mg", "1-0-1 (Post Meals)", "3 Days"});
  }
  if (text.contains_any({"pantop", "acidity", "gas"})) {
    plan.push_back(
        {"Tab. Pantop 40mg (Pantoprazole)", "40 mg", "1-0-0 (Empty Stomach)", "5 Days"});
  }
  // True only when neither test matched; this row keeps the plan from ever being empty.
  if (plan.empty()) {
    plan.push_back({"Adequate Hydration & Rest", "Ad libitum", "Daily", "5 Days"});
  }
  return plan;
}

// The subjective sentence is built as a list with a separator after every
// item; the separators left at its end are not printed.
std::string_view without_trailing_separators(std::string_view text) {
  constexpr std::string_view kSeparator = ", ";
  // Both characters must match, so "fever, cough, " loses its last two, while a sentence ending in
  // ": " stays as it is. The result views the caller's text and must not outlive it.
  while (text.ends_with(kSeparator)) {
    text.remove_suffix(kSeparator.size());
  }
  return text;
}

}  // namespace

std::span<const std::string_view> clinical_keywords() { return kKeywords; }

SoapNote note_from_keywords(std::string_view patient_id, const common::KeywordHits& hits) {
  return SoapNote{
      .patient_id = std::string(patient_id),
      .transcript = std::string(),
      .subjective = subjective_for(hits),
      .objective = objective_for(hits),
      .assessment = assessment_for(hits),
      .plan = plan_for(hits),
  };
}

SoapNote normalize_clinical_dictation(std::string_view patient_id, std::string_view dictation) {
  SoapNote note = note_from_keywords(patient_id, common::find_keywords(dictation, kKeywords));
  // The note arrives with an empty transcript, so the dictation is copied in unchanged, its letter
  // case included.
  note.transcript = std::string(dictation);
  return note;
}

std::string render_soap_note(const SoapNote& note) {
  std::string out;
  out.append("\xF0\x9F\x8F\xA5 CLINICAL ENCOUNTER NOTE (Patient ID: ")
      .append(note.patient_id)
      .append(")\n");
  out.append(kRule);
  out.append("\xE2\x80\xA2 [S] SUBJECTIVE:\n  ")
      .append(without_trailing_separators(note.subjective))
      .append("\n\n");
  out.append("\xE2\x80\xA2 [O] OBJECTIVE:\n  ").append(note.objective).append("\n\n");
  out.append("\xE2\x80\xA2 [A] ASSESSMENT:\n  ").append(note.assessment).append("\n\n");
  out.append("\xE2\x80\xA2 [P] PLAN & RX PRESCRIPTIONS:\n");
  // Rows keep the plan's order and are numbered from 1, so index 0 prints as "1. ".
  for (std::size_t i = 0; i < note.plan.size(); ++i) {
    const Prescription& row = note.plan[i];
    out.append("  ")
        .append(std::to_string(i + 1))
        .append(". ")
        .append(row.medication)
        .append(" | Dose: ")
        .append(row.dose)
        .append(" | Timing: ")
        .append(row.timing)
        .append(" | Duration: ")
        .append(row.duration)
        .append("\n");
  }
  out.append(kRule);
  out.append("100% Offline Clinical Record \xE2\x80\xA2 Zero Cloud Exfiltration Sealed\n");
  return out;
}

}  // namespace clinical

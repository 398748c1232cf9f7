/*
 * Checks how dictated text becomes a clinical note and how that note is printed. The tests feed
 * short dictations to the normalizer, then compare the stored fields, the medication names in plan
 * order, and the subjective text cut back out of the printed note. One dictation is compared whole
 * with a stored rendering; the others pin single rules, such as which keyword wins or what the
 * renderer trims. The expected sentences are spelled out as constants, so a change of wording
 * fails here.
 */
#include "clinical/clinical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/documents.hpp"

namespace {

using clinical::normalize_clinical_dictation;
using clinical::render_soap_note;

using testing_support::kRule;

constexpr const char* kNoSymptoms = "No acute constitutional symptoms verbally reported.";
constexpr const char* kVitals = "Vitals captured in dictation: Normal range.";
constexpr const char* kGeneralExam =
    "General physical exam: Alert, oriented, non-toxic appearance.";
constexpr const char* kViral =
    "Acute Viral Syndrome / Upper Respiratory Tract Infection (ICD-10: J06.9)";
constexpr const char* kDiabetes = "Type 2 Diabetes Mellitus - Follow Up (ICD-10: E11.9)";
constexpr const char* kHypertension = "Essential Primary Hypertension (ICD-10: I10)";
constexpr const char* kEvaluation = "Clinical Evaluation - Symptomatic Management";

constexpr const char* kDolo = "Tab. Dolo 650mg (Paracetamol)";
constexpr const char* kPantop = "Tab. Pantop 40mg (Pantoprazole)";
constexpr const char* kRest = "Adequate Hydration & Rest";

// The subjective text as the note prints it.
std::string printed_subjective(const clinical::SoapNote& note) {
  const std::string rendered = render_soap_note(note);
  // The caption takes in the line break and the two-space indent, so the text returned starts at
  // the first character of the sentence.
  const std::string caption = "\xE2\x80\xA2 [S] SUBJECTIVE:\n  ";
  const auto begin = rendered.find(caption) + caption.size();
  // The section ends at the first blank line; a subjective text with a blank line of its own would
  // be cut there.
  return rendered.substr(begin, rendered.find("\n\n", begin) - begin);
}

// Keeps the rows in plan order, so comparing the vectors checks the order of the drugs as well as
// which ones are present.
std::vector<std::string> medications(const clinical::SoapNote& note) {
  std::vector<std::string> out;
  for (const auto& row : note.plan) {
    out.push_back(row.medication);
  }
  return out;
}

TEST(SoapNote, DemonstrationDictationByteForByte) {
  const auto note = normalize_clinical_dictation(
      "PAT-2026-088",
      "Patient has high fever, dry cough, and headache for 3 days. Prescribing Dolo 650mg "
      "and Pantop 40mg.");
  EXPECT_EQ(render_soap_note(note), testing_support::kDemoSoapNote);
  // The dictation is kept with the note, letter case and all.
  EXPECT_EQ(note.transcript.substr(0, 21), "Patient has high feve");
}

TEST(SoapNote, KeywordRules) {
  const struct {
    const char* dictation;
    // Compared after the renderer has cut trailing ", " separators. The opening "Patient reports
    // acute symptoms: " ends in a colon and a space, so it survives the cut even when no symptom
    // follows.
    const char* subjective;  // as printed
    const char* objective;
    // One assessment is chosen when several keywords match: viral signs come before diabetes, and
    // diabetes before hypertension. "viral sugar hypertension" therefore gives the viral line, and
    // "diabetes review, BP 150/90" the diabetes one, although "bp" alone, as inside "subpoena",
    // gives hypertension.
    const char* assessment;
    // The rest row is a fallback that stands alone when no drug matched; a Dolo or Pantop row
    // replaces it.
    std::vector<std::string> plan;
  } cases[] = {
      {"", kNoSymptoms, kGeneralExam, kEvaluation, {kRest}},
      // "pain" opens the sentence but is never listed on its own.
      {"Lower back pain since Monday", "Patient reports acute symptoms: ", kGeneralExam,
       kEvaluation, {kRest}},
      {"painful swallowing", "Patient reports acute symptoms: ", kGeneralExam, kEvaluation,
       {kRest}},
      // Listed symptoms that open nothing.
      {"body ache and fatigue", kNoSymptoms, kGeneralExam, kEvaluation, {kRest}},
      {"headache with body ache and fatigue",
       "Patient reports acute symptoms: headache, body ache, fatigue", kGeneralExam,
       kEvaluation, {kRest}},
      // Upper-case keywords match; fever brings the Dolo row unasked.
      {"HIGH FEVER", "Patient reports acute symptoms: fever", kGeneralExam, kViral, {kDolo}},
      {"FeVeR and hypertension", "Patient reports acute symptoms: fever", kGeneralExam, kViral,
       {kDolo}},
      {"diabetes review, BP 150/90", kNoSymptoms, kVitals, kDiabetes, {kRest}},
      {"viral sugar hypertension", kNoSymptoms, kGeneralExam, kViral, {kRest}},
      {"known hypertension", kNoSymptoms, kGeneralExam, kHypertension, {kRest}},
      // Substrings inside longer words count.
      {"served a subpoena", kNoSymptoms, kVitals, kHypertension, {kRest}},
      {"temperature normal", kNoSymptoms, kVitals, kEvaluation, {kRest}},
      {"Pulse 72", kNoSymptoms, kVitals, kEvaluation, {kRest}},
      {"gastric upset", kNoSymptoms, kGeneralExam, kEvaluation, {kPantop}},
      {"back from Vegas", kNoSymptoms, kGeneralExam, kEvaluation, {kPantop}},
      {"acidity", kNoSymptoms, kGeneralExam, kEvaluation, {kPantop}},
      {"paracetamol as needed", kNoSymptoms, kGeneralExam, kEvaluation, {kDolo}},
      // Both drugs: Dolo first whatever the order in the text; no fallback.
      {"Pantop 40mg then Dolo 650mg", kNoSymptoms, kGeneralExam, kEvaluation, {kDolo, kPantop}},
      // Symptoms listed in the fixed order, each once.
      {"cough, chest pain, cough, headache", "Patient reports acute symptoms: cough, headache, "
       "chest pain", kGeneralExam, kEvaluation, {kRest}},
      // Non-ASCII letters are lower-cased with the rest of the word.
      {"TEMP\xC3\x89RATURE 39", kNoSymptoms, kVitals, kEvaluation, {kRest}},
      // A capital dotted I lower-cases to i and a combining dot, so it does
      // not spell the plain keyword.
      {"PA\xC4\xB0N", kNoSymptoms, kGeneralExam, kEvaluation, {kRest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dictation);
    const auto note = normalize_clinical_dictation("P", c.dictation);
    EXPECT_EQ(printed_subjective(note), c.subjective);
    EXPECT_EQ(note.objective, c.objective);
    EXPECT_EQ(note.assessment, c.assessment);
    EXPECT_EQ(medications(note), c.plan);
  }
}

TEST(SoapNote, PlanRowsAreNumberedWithTheirDetails) {
  const std::string rendered = render_soap_note(normalize_clinical_dictation("P", "acidity"));
  // The expected text runs from the section caption through the closing rule, so it also proves
  // that this row is the sole one in the plan.
  EXPECT_NE(rendered.find("\xE2\x80\xA2 [P] PLAN & RX PRESCRIPTIONS:\n"
                          "  1. Tab. Pantop 40mg (Pantoprazole) | Dose: 40 mg | Timing: 1-0-0 "
                          "(Empty Stomach) | Duration: 5 Days\n" +
                          kRule),
            std::string::npos);
  // An empty dictation matches no drug, so the fallback row is printed, numbered from 1 like a
  // prescription.
  const std::string rest = render_soap_note(normalize_clinical_dictation("P", ""));
  EXPECT_NE(rest.find("  1. Adequate Hydration & Rest | Dose: Ad libitum | Timing: Daily | "
                      "Duration: 5 Days\n" +
                      kRule),
            std::string::npos);
}

// The second identifier contains the keywords "fever" and "bp", yet the fields stay at their
// defaults, so the identifier takes no part in the matching. Its quotes are printed without
// escaping.
TEST(SoapNote, PatientIdentifierIsPrintedUnchangedAndNotMatched) {
  const struct {
    const char* id;
    const char* header;
  } cases[] = {
      {"", "\xF0\x9F\x8F\xA5 CLINICAL ENCOUNTER NOTE (Patient ID: )\n"},
      {"fever-bp \"x\"", "\xF0\x9F\x8F\xA5 CLINICAL ENCOUNTER NOTE (Patient ID: fever-bp \"x\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto note = normalize_clinical_dictation(c.id, "");
    EXPECT_EQ(note.patient_id, c.id);
    EXPECT_EQ(note.subjective, kNoSymptoms);
    EXPECT_EQ(note.objective, kGeneralExam);
    // Searching backwards from position 0 can match nowhere but at the start, which makes this a
    // prefix test.
    EXPECT_EQ(render_soap_note(note).rfind(c.header, 0), 0u);
  }
}

// The separator is a comma followed by one space, and it is cut from the end for as long as the
// text ends in it: "a, , , " loses it three times and leaves "a". "a,  " ends in two spaces, so
// its last two characters are no separator and nothing is cut.
TEST(SoapNote, RendererDropsOnlyTrailingSeparators) {
  const struct {
    const char* subjective;
    const char* printed;
  } cases[] = {
      {"a, b, ", "a, b"},
      {"a, , , ", "a"},    // repeatedly
      {", ", ""},
      {"a,  ", "a,  "},    // not a separator
      {"a, b ,", "a, b ,"},
      {"  a, ", "  a"},    // nothing else is trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subjective);
    // The note is filled in by hand, so the result depends on the renderer alone and not on what
    // the normalizer would produce.
    clinical::SoapNote note;
    note.subjective = c.subjective;
    note.plan = {{"m", "d", "t", "u"}};
    EXPECT_EQ(printed_subjective(note), c.printed);
  }
}

}  // namespace

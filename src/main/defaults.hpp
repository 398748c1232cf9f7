/*
 * Fallback values for arguments the user leaves out, plus the fixed parts of the legal mode's
 * testimony. The texts are views of string literals, which live as long as the program, so a view
 * passed on stays valid without a copy.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace cli {

// Built-in values used when the command line leaves something out.
inline constexpr std::string_view kMedicalDemoText =
    "Patient has high fever, dry cough, and headache for 3 days. Prescribing "
    "Dolo 650mg and Pantop 40mg.";
inline constexpr std::string_view kLegalDemoText =
    "The witness was present at the crime scene. Statement recorded under "
    "Section 161 CrPC.";
inline constexpr std::string_view kMinutesDemoText =
    "Executive board agreed to deploy 100% air-gapped sovereign AI. We must "
    "audit release binaries and verify compliance.";
inline constexpr std::string_view kRedactDemoText =
    "My card is 49927398716 and CVV is 921. My Aadhaar is 1234 5678 9012 and "
    "PAN is ABCDE1234F.";

inline constexpr std::string_view kDefaultPatientId = "PAT-2026-088";
inline constexpr std::string_view kDefaultCaseNumber = "SEC-65B-COURT-2026-44";
inline constexpr std::string_view kDefaultTitle = "Boardroom Strategy Summit";
// Relative paths, so a file opened under one of these names lands in the current working
// directory.
inline constexpr std::string_view kDefaultSrtPath = "subtitles.srt";
inline constexpr std::string_view kDefaultVttPath = "subtitles.vtt";

// The testimony segments of the legal mode; the resolved statement goes to
// the witness.
inline constexpr std::string_view kMagistrateRole = "Magistrate";
inline constexpr std::string_view kMagistrateStatement =
    "Deposition begins. State your statement clearly.";
// Milliseconds: 2500 is 2.5 s, and the witness at 8400 follows 5.9 s later, which keeps the two
// segments in time order.
inline constexpr std::uint64_t kMagistrateOffsetMs = 2500;
inline constexpr std::string_view kWitnessRole = "Witness";
inline constexpr std::uint64_t kWitnessOffsetMs = 8400;

}  // namespace cli

// Runs the built program in the document modes: the clinical note, the sealed
// testimony record and the boardroom minutes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_expect.hpp"
#include "support/documents.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::demo_minutes;
using testing_support::kBanner;
using testing_support::kDemoSoapNote;
using testing_support::kRule;
using testing_support::ProcessOptions;
using testing_support::run_process;
using testing_support::run_program;
using testing_support::ScopedTempDir;
using testing_support::write_bytes;


// Compares the documents printed by --medical, --legal and --minutes with expected texts, whole
// where the input is the built-in demonstration and by excerpts where options or files change it.
// The minutes carry today's date, so their check brackets the run between two calls of the
// system's date command. The seal of the testimony record is recomputed from the printed bytes
// with sha256sum. The certification and caption constants serve both the expected record and the
// search for the seal.
const std::string kCertification =
    "\xF0\x9F\x93\x9C ELECTRONIC EVIDENCE CERTIFICATION (SEC 65B BSA 2023 / IEA 1872)\n";
const std::string kHashCaption = "CRYPTOGRAPHIC INTEGRITY HASH (SHA-256):\n";

// The 64 hexadecimal digits are the SHA-256 of the record from its first byte to the newline after
// the last testimony line. A change to the heading, case number or testimony therefore needs a new
// digest, while the text from the blank line after the testimony onwards is not covered.
const std::string kDemoRecord =
    "\xF0\x9F\x8F\x9B\xEF\xB8\x8F IN THE COURT OF COMPETENT JURISDICTION\n"
    "CASE RECORD NO: SEC-65B-COURT-2026-44\n" +
    kRule + "VERBATIM RECORD OF TESTIMONY & WITNESS DEPOSITION\n" + kRule +
    "\n"
    "[001] [00:02] MAGISTRATE: \"Deposition begins. State your statement clearly.\"\n"
    "[002] [00:08] WITNESS: \"The witness was present at the crime scene. Statement recorded "
    "under Section 161 CrPC.\"\n"
    "\n" +
    kRule + kCertification + kHashCaption +
    "e3e0d7981ce90a236fe5bf24f281703a699e98b91976ae122a2562ba12951f64\n"
    "STATUS: VERBATIM SEALED \xE2\x80\xA2 BIT-PERFECT AUDIT RECORD \xE2\x80\xA2 AIR-GAPPED\n" +
    kRule;


// Today's date in `zone` as the system's own `date` command gives it; an empty
// zone leaves the environment as it is.
std::string date_in_zone(const std::string& zone) {
  ProcessOptions options;
  // TZ is left alone rather than set to an empty string, which C libraries commonly read as UTC
  // and not as the host's own zone.
  if (!zone.empty()) {
    options.env_set["TZ"] = zone;
  }
  const auto r = run_process({"date", "+%Y-%m-%d"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // Ten characters of date and a newline. The checks here are EXPECT because ASSERT returns
  // without a value and cannot be used in a function that returns a string.
  EXPECT_EQ(r.out.size(), 11u) << r.out;
  return r.out.substr(0, 10);
}

// Runs the minutes mode and returns the date it printed, after checking that
// it is the zone's date just before or just after the run (the run may cross
// midnight). On Windows the program is given the zone as `offset_form`,
// the only form Windows' C runtime reads.
std::string run_minutes_in_zone(const std::string& zone,
                                [[maybe_unused]] const std::string& offset_form = "") {
  const std::string before = date_in_zone(zone);
  ProcessOptions options;
  if (!zone.empty()) {
#ifdef _WIN32
    // In this form the sign counts hours west of UTC, so LNT-14 is fourteen hours east and SST11
    // eleven hours west.
    options.env_set["TZ"] = offset_form;
#else
    options.env_set["TZ"] = zone;
#endif
  }
  const auto r = run_program({"--minutes"}, options);
  const std::string after = date_in_zone(zone);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // If the run starts at 23:59:59 and prints after midnight, the first date does not match and the
  // later one must. A wrong date matches neither and fails below.
  if (r.out == kBanner + demo_minutes(before) + "\n") {
    return before;
  }
  EXPECT_EQ(r.out, kBanner + demo_minutes(after) + "\n");
  return after;
}

TEST(FormattersCli, DemonstrationTextsByteForByte) {
  const struct {
    const char* option;
    const std::string& document;
  } cases[] = {{"--medical", kDemoSoapNote}, {"--legal", kDemoRecord}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto r = run_program({c.option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + c.document + "\n");
  }
  run_minutes_in_zone("");
}

TEST(FormattersCli, MinutesFollowTheHostTimeZone) {
  // Fourteen hours east and eleven west of UTC: the two local dates always
  // differ, so a run that ignored TZ cannot pass both.
  const std::string east = run_minutes_in_zone("Pacific/Kiritimati", "LNT-14");
  // The zones lie 25 hours apart, one more than a day, so the western date stays the earlier one
  // even though this run comes second, as long as less than an hour passes between them.
  const std::string west = run_minutes_in_zone("Pacific/Pago_Pago", "SST11");
  // Dates written as year, month and day sort as text in the order of time.
  EXPECT_LT(west, east);
}

TEST(FormattersCli, ValueOptionsAndFileInput) {
  ScopedTempDir dir;
  write_bytes(dir.path() / "dictation.txt", "GASTRIC pain,\nBP 140/90\n");
  write_bytes(dir.path() / "board.txt", "Nothing was decided.");
  // The names written above are read as files, relative to the run's folder, while fever and the
  // quoted sentence are taken as the text itself. Of two --patient-id options the first counts,
  // and quotation marks inside testimony are printed without escapes.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must appear in the output
  } cases[] = {
      {{"--medical", "dictation.txt", "--patient-id", ""},
       {"\n\xF0\x9F\x8F\xA5 CLINICAL ENCOUNTER NOTE (Patient ID: )\n",
        "\n  Patient reports acute symptoms: \n\n", "\n  Vitals captured in dictation: Normal range.\n",
        "\n  Essential Primary Hypertension (ICD-10: I10)\n",
        "\n  1. Tab. Pantop 40mg (Pantoprazole) | Dose: 40 mg | Timing: 1-0-0 (Empty Stomach) | "
        "Duration: 5 Days\n" +
            kRule}},
      {{"--patient-id", "A-1", "--medical", "fever", "--patient-id", "B-2"},
       {"(Patient ID: A-1)\n", "  Patient reports acute symptoms: fever\n\n"}},
      {{"--legal", "I was \"there\".", "--case-no", "7"},
       {"\nCASE RECORD NO: 7\n", "\n[002] [00:08] WITNESS: \"I was \"there\".\"\n\n"}},
      {{"--minutes", "board.txt", "--title", ""},
       {kBanner + "# \xF0\x9F\x93\x8B EXECUTIVE BOARDROOM MINUTES: \n**Date:** ",
        "\nThe executive board convened for ''. Major",
        "\n1. Unanimously approved Q4 financial budget and sovereign infrastructure rollout.\n"
        "2. Agreed on 100% on-device air-gapped deployment for client data security.\n",
        "\n1. **[ ] Circulate revised project roadmap to executive board** \xE2\x80\x94 "
        "*Assignee: Operations Lead (Due: Within 48 hours)*\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
    EXPECT_TRUE(r.out.ends_with("\n\n"));
    // Each excerpt is searched for on its own, so their order is not checked; the line breaks in
    // them pin where a line starts or ends.
    for (const auto& line : c.lines) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
  }
}

// A verifier who knows only the printed record: take it up to the end of the
// last testimony line and hash it with the system's sha256sum.
TEST(FormattersCli, SealMatchesSha256sumOfTheCoveredBytes) {
  ScopedTempDir dir;
  std::string large;
  // Grows just past 3 MiB. The carriage returns and multi-byte characters would show any
  // conversion of the text on its way into the record.
  while (large.size() < (3u << 20)) {
    large += "Line with \"quotes\", caf\xC3\xA9 and \xF0\x9F\x98\x80 emoji.\r\n";
  }
  // The statement in quoted.txt contains a complete imitation of the seal's heading, followed by
  // 0000. A null case number leaves --case-no out.
  const struct {
    const char* name;
    std::string statement;
    const char* case_number;
  } cases[] = {
      {"demo",
       "The witness was present at the crime scene. Statement recorded under Section 161 CrPC.",
       nullptr},
      {"quoted.txt",
       "He said \"stop\".\n\n" + kRule + kCertification + kHashCaption + "0000\n\"", "7"},
      {"empty.txt", "", ""},
      {"large.txt", large, "\xE2\x84\x96 2026/44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--legal"};
    if (std::string(c.name) != "demo") {
      write_bytes(dir.path() / c.name, c.statement);
      args.push_back(c.name);
    }
    if (c.case_number != nullptr) {
      args.insert(args.end(), {"--case-no", c.case_number});
    }
    const auto r = run_program(args, testing_support::in_dir(dir.path()));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.rfind(kBanner, 0), 0u);
    const std::string record = r.out.substr(kBanner.size());

    const std::string seal_start = "\n" + kRule + kCertification + kHashCaption;
    // The search runs from the end because testimony may contain the same heading; a search from
    // the start would cut quoted.txt at the imitation and read the wrong digest.
    const auto cut = record.rfind(seal_start);
    ASSERT_NE(cut, std::string::npos);
    // The marker begins with the blank line's newline, so the cut falls after the newline that
    // ends the testimony, and that newline is part of the hashed bytes.
    const std::string covered = record.substr(0, cut);
    ASSERT_TRUE(covered.ends_with("\"\n"));
    if (c.case_number != nullptr) {
      EXPECT_NE(covered.find(std::string("\nCASE RECORD NO: ") + c.case_number + "\n"),
                std::string::npos);
    }
    EXPECT_TRUE(covered.ends_with(std::string(" WITNESS: \"") + c.statement + "\"\n"));
    const std::string digest = record.substr(cut + seal_start.size(), 64);

    write_bytes(dir.path() / "covered.bin", covered);
    const auto sum = run_process({"sha256sum", (dir.path() / "covered.bin").string()});
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(sum.out.substr(0, 64), digest);
    // Skipping exactly 64 digits and comparing all the rest shows that nothing else stands between
    // the digest and the status line, or after the closing rule and its extra newline.
    EXPECT_EQ(record.substr(cut + seal_start.size() + 64),
              "\nSTATUS: VERBATIM SEALED \xE2\x80\xA2 BIT-PERFECT AUDIT RECORD \xE2\x80\xA2 "
              "AIR-GAPPED\n" +
                  kRule + "\n");
  }
}

}  // namespace

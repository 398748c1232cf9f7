// Runs the built program in the redaction mode.

#include <gtest/gtest.h>

#include <string>

#include "cli_expect.hpp"
#include "pci_redactor/pci_redactor.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::run_program;
using testing_support::ScopedTempDir;

// The bytes spell a shield emoji and its variation selector. The scan line follows the banner in
// every report this file expects.
const std::string kScanLine =
    "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7] Executing PCI-DSS & Data Redaction Scan...\n";

// Builds the whole expected standard output, so a stray or missing byte anywhere fails the
// comparison. The counts are passed in the order they are printed. Two line ends follow `text`
// whatever it holds: an empty text leaves just those two, and one that already ends its line shows
// three.
std::string report(int cards, int cvvs, int aadhaars, int pans, const std::string& text) {
  return kBanner + kScanLine +
         "   \xE2\x94\x9C\xE2\x94\x80 Cards Redacted:    " + std::to_string(cards) +
         "\n   \xE2\x94\x9C\xE2\x94\x80 CVVs Redacted:     " + std::to_string(cvvs) +
         "\n   \xE2\x94\x9C\xE2\x94\x80 Aadhaars Redacted: " + std::to_string(aadhaars) +
         "\n   \xE2\x94\x9C\xE2\x94\x80 PANs Redacted:     " + std::to_string(pans) +
         "\n\n\xF0\x9F\x93\x84 Sanitized Text Output:\n" + text + "\n\n";
}

TEST(RedactCli, DemonstrationTextWhenNothingFollows) {
  const auto r = run_program({"--redact"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(1, 1, 1, 1,
                          "My card is [REDACTED-PCI-DSS-CARD] and CVV: [REDACTED-CVV]. My Aadhaar "
                          "is [REDACTED-AADHAAR] and PAN is [REDACTED-PAN]."));
}

TEST(RedactCli, FileOrLiteralText) {
  ScopedTempDir dir;
  // A file's content is taken byte for byte: line ends, a byte-order mark
  // and text after the last line end stay.
  const std::string content =
      "\xEF\xBB\xBF" "Card 4111-1111-1111-1111\r\npin: 4321\nPAN abcde1234f, ABCDE1234F\n\n tail";
  testing_support::write_bytes(dir.path() / "log.txt", content);
  testing_support::write_bytes(dir.path() / "empty.txt", "");
  // In the file case the label is rewritten with the value, so "pin: 4321" comes out as "CVV:
  // [REDACTED-CVV]", while lower-case abcde1234f stays and one PAN is counted, not two. In the
  // literal case 49927398717 stays: it has eleven digits and its Luhn sum is 71, not a multiple of
  // ten.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
    // Empty unless a case sets it, so a run without a notice must leave standard error silent.
    std::string err = "";
  } cases[] = {
      {"file", {"--redact", "log.txt"},
       report(1, 1, 0, 1,
              "\xEF\xBB\xBF" "Card [REDACTED-PCI-DSS-CARD]\r\nCVV: [REDACTED-CVV]\nPAN "
              "abcde1234f, [REDACTED-PAN]\n\n tail")},
      {"empty file", {"--redact", "empty.txt"}, report(0, 0, 0, 0, "")},
      {"literal text", {"--redact", "Aadhaar 1234-5678-9012, card 49927398717"},
       report(0, 0, 1, 0, "Aadhaar [REDACTED-AADHAAR], card 49927398717")},
      // A path that names no file is the text itself.
      {"missing file", {"--redact", "no/such/5555555555554444.txt"},
       report(1, 0, 0, 0, "no/such/[REDACTED-PCI-DSS-CARD].txt"),
       "\xE2\x9A\xA0\xEF\xB8\x8F No file named 'no/such/5555555555554444.txt': taking the "
       "argument itself as the text\n"},
      // Only the first argument after the option is the text.
      {"surplus arguments", {"--redact", "cvv 123", "4111111111111111"},
       report(0, 1, 0, 0, "CVV: [REDACTED-CVV]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.want);
  }
}

// The input is about 4.6 MB. The expected text comes from calling the library on the whole content
// in this process, so the test holds the program to the same result as a single call.
TEST(RedactCli, LargeFileGivesTheLibraryResult) {
  ScopedTempDir dir;
  std::string content;
  for (int i = 0; i < 40'000; ++i) {
    content += "Entry " + std::to_string(i) +
               ": card 4111 1111 1111 1111, CVV is 123, Aadhaar 1234 5678 9012, PAN ABCDE1234F, "
               "caf\xC3\xA9 \xE0\xA4\xA8\xE0\xA4\xAE 2024-01-05.\n";
  }
  testing_support::write_bytes(dir.path() / "big.log", content);
  const auto r = run_program({"--redact", "big.log"}, testing_support::in_dir(dir.path()));
  const auto want = pci_redactor::redact_text(content);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Checks the library against a known number, one card for each line, so that an error shared by
  // library and program does not pass as agreement.
  EXPECT_EQ(want.cards_redacted, 40'000u);
  // Compared inside EXPECT_TRUE so that a failure prints a size instead of megabytes of text.
  EXPECT_TRUE(r.out == report(40'000, 40'000, 40'000, 40'000, want.sanitized_text))
      << "output of " << r.out.size() << " bytes differs";
}

TEST(RedactCli, StandardInputLeftPartWayByAnEarlierReader) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell to share standard input with an earlier reader";
#endif
  // The shell's `read` takes the first line and leaves the file's position
  // after it: the run redacts the rest, which it reads a second time to
  // print, from that same place.
  ScopedTempDir dir;
  const std::string rest = "card 4111 1111 1111 1111 and PAN ABCDE1234F\n";
  // The header holds a card number too: a run that started again from the beginning of the file
  // would count two cards and print the header.
  testing_support::write_bytes(dir.path() / "input.txt", "header 4111111111111111\n" + rest);
  // The braces make `read` and the program share one open file, and so one position. With `sh -c`,
  // the argument after the script becomes `$0`, which passes the program's path without quoting it
  // into the script.
  const auto r = testing_support::run_process(
      {"/bin/sh", "-c", "{ read -r first; \"$0\" --redact -; } < input.txt",
       testing_support::executable()},
      testing_support::in_dir(dir.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report(1, 0, 0, 1, "card [REDACTED-PCI-DSS-CARD] and PAN [REDACTED-PAN]\n"));
}

}  // namespace

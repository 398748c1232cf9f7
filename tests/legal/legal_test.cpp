/*
 * Checks the text record of a testimony: its fixed layout, time stamps, numbering, upper-cased
 * roles and the SHA-256 digest near its end. The helpers spell out the expected text around the
 * testimony, so that an expected record is the opening, the testimony lines and the seal, with the
 * digest taken over the first two. Tests that care about a single line cut both ends off again.
 * The last test feeds the final statement in pieces and compares the outcome with the record built
 * in one call.
 */
#include "legal/legal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/digest.hpp"

namespace {

using legal::render_testimony_record;
using legal::TestimonySegment;

const std::string kRule = "=================================================================\n";
const std::string kHeading =
    "\xF0\x9F\x8F\x9B\xEF\xB8\x8F IN THE COURT OF COMPETENT JURISDICTION\n";
const std::string kTitle = "VERBATIM RECORD OF TESTIMONY & WITNESS DEPOSITION\n";

// The digest covers this text, including the empty line at its end, so a change here changes the
// expected digests as well as the layout.
std::string covered_opening(const std::string& case_number) {
  return kHeading + "CASE RECORD NO: " + case_number + "\n" + kRule + kTitle + kRule + "\n";
}

// The newline at the front is the empty line after the testimony and is not covered by the digest.
// Called with an empty digest, this gives the length of the fixed text alone.
std::string seal(const std::string& digest) {
  return "\n" + kRule +
         "\xF0\x9F\x93\x9C ELECTRONIC EVIDENCE CERTIFICATION (SEC 65B BSA 2023 / IEA 1872)\n"
         "CRYPTOGRAPHIC INTEGRITY HASH (SHA-256):\n" +
         digest +
         "\n"
         "STATUS: VERBATIM SEALED \xE2\x80\xA2 BIT-PERFECT AUDIT RECORD \xE2\x80\xA2 "
         "AIR-GAPPED\n" +
         kRule;
}

// The text of the single testimony line of a one-segment record.
std::string testimony_line(const TestimonySegment& segment) {
  const std::vector<TestimonySegment> segments{segment};
  const std::string record = render_testimony_record("C", segments);
  const std::string opening = covered_opening("C");
  // The digest is not known here, so the end is cut by length: the fixed text of the seal plus the
  // 64 hex digits of a SHA-256. Both calls above must use the same case number, or the cut would
  // start at the wrong byte.
  return record.substr(opening.size(), record.size() - opening.size() - seal("").size() - 64);
}

TEST(TestimonyRecord, DemonstrationRecordByteForByte) {
  const std::vector<TestimonySegment> segments{
      {"Magistrate", "Deposition begins. State your statement clearly.", 2500},
      {"Witness",
       "The witness was present at the crime scene. Statement recorded under Section 161 CrPC.",
       8400},
  };
  const std::string covered =
      covered_opening("SEC-65B-COURT-2026-44") +
      "[001] [00:02] MAGISTRATE: \"Deposition begins. State your statement clearly.\"\n"
      "[002] [00:08] WITNESS: \"The witness was present at the crime scene. Statement recorded "
      "under Section 161 CrPC.\"\n";
  // Checks the expected text itself first, so that a slip in it is not taken for a wrong digest.
  // The digest below is a literal, so this test does not lean on common::sha256_hex for its
  // expectation.
  ASSERT_EQ(covered.size(), 457u);
  EXPECT_EQ(render_testimony_record("SEC-65B-COURT-2026-44", segments),
            covered + seal("e3e0d7981ce90a236fe5bf24f281703a699e98b91976ae122a2562ba12951f64"));
}

// Milliseconds are cut off, not rounded, and minutes never carry into hours. The largest offset,
// 18446744073709551615 ms, is 18446744073709551 whole seconds, or 307445734561825 minutes and 51
// seconds.
TEST(TestimonyRecord, OffsetsTruncateAndMinutesDoNotWrap) {
  const struct {
    std::uint64_t offset_ms;
    const char* stamp;
  } cases[] = {
      {0, "[00:00]"},
      {999, "[00:00]"},
      {2500, "[00:02]"},
      {8400, "[00:08]"},
      {59'999, "[00:59]"},
      {60'000, "[01:00]"},
      {3'599'999, "[59:59]"},
      {3'600'000, "[60:00]"},
      {6'000'000, "[100:00]"},
      {std::numeric_limits<std::uint64_t>::max(), "[307445734561825:51]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_ms);
    EXPECT_EQ(testimony_line({"Witness", "x", c.offset_ms}),
              std::string("[001] ") + c.stamp + " WITNESS: \"x\"\n");
  }
}

TEST(TestimonyRecord, SegmentsAreNumberedByPositionPaddedToThreeDigits) {
  std::vector<TestimonySegment> segments(1000, TestimonySegment{"r", "s", 5000});
  segments[999].offset_ms = 0;  // the number follows the list, not the offset
  const std::string record = render_testimony_record("C", segments);
  EXPECT_NE(record.find("\n\n[001] [00:05] R: \"s\"\n[002] [00:05] R: \"s\"\n"), std::string::npos);
  EXPECT_NE(record.find("\n[010] [00:05] R: \"s\"\n"), std::string::npos);
  // Three digits are a minimum width, so the thousandth number simply grows. The two newlines at
  // the end are the line's own and the first one of the seal.
  EXPECT_NE(record.find("\n[999] [00:05] R: \"s\"\n[1000] [00:00] R: \"s\"\n\n"),
            std::string::npos);
}

// The literal for the German role is split after its \x9F because a hex escape takes in every hex
// digit that follows it, and "e" is one.
TEST(TestimonyRecord, RolesUseTheFullRootUpperCaseMapping) {
  const struct {
    const char* role;
    const char* printed;
  } cases[] = {
      {"witness", "WITNESS"},
      {"Expert Witness", "EXPERT WITNESS"},
      {"stra\xC3\x9F" "e", "STRASSE"},  // ß becomes two letters
      {"interpreter", "INTERPRETER"},   // i is I, not the Turkish dotted I
      // Greek keeps its accents without Greek tailoring: μάρτυρας -> ΜΆΡΤΥΡΑΣ.
      {"\xCE\xBC\xCE\xAC\xCF\x81\xCF\x84\xCF\x85\xCF\x81\xCE\xB1\xcf\x82",
       "\xCE\x9C\xCE\x86\xCE\xA1\xCE\xA4\xCE\xA5\xCE\xA1\xCE\x91\xCE\xA3"},
      // свидетель -> СВИДЕТЕЛЬ
      {"\xD1\x81\xD0\xB2\xD0\xB8\xD0\xB4\xD0\xB5\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C",
       "\xD0\xA1\xD0\x92\xD0\x98\xD0\x94\xD0\x95\xD0\xA2\xD0\x95\xD0\x9B\xD0\xAC"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(testimony_line({c.role, "s", 0}), std::string("[001] [00:00] ") + c.printed +
                                                    ": \"s\"\n");
  }
}

// Quotes, backslashes, line ends and a row of "=" inside a statement are printed without escaping.
// The expected digest is computed from the expected text, so these cases pin down which bytes are
// hashed.
TEST(TestimonyRecord, StatementsAndCaseNumbersAreVerbatimAndSealed) {
  const struct {
    const char* case_number;
    std::vector<TestimonySegment> segments;
    const char* testimony;  // what follows the covered opening
  } cases[] = {
      {"SEC-1", {{"Witness", "", 0}}, "[001] [00:00] WITNESS: \"\"\n"},
      {"", {{"Witness", "ok", 0}}, "[001] [00:00] WITNESS: \"ok\"\n"},
      {"7", {}, ""},  // the seal then covers through the empty line
      {"7",
       {{"Witness", "He said \"stop\".\nThen \\ left.\r\n\n=====\n", 61'000}},
       "[001] [01:01] WITNESS: \"He said \"stop\".\nThen \\ left.\r\n\n=====\n\"\n"},
      {"\xE2\x84\x96 42 \"A\"",
       {{"Witness", "caf\xC3\xA9 \xF0\x9F\x98\x80", 1000}},
       "[001] [00:01] WITNESS: \"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.case_number);
    const std::string covered = covered_opening(c.case_number) + c.testimony;
    const std::string digest = common::sha256_hex(covered);
    EXPECT_EQ(render_testimony_record(c.case_number, c.segments), covered + seal(digest));
  }
}

TEST(TestimonyRecord, DigestChangesWithEveryCoveredByte) {
  const std::vector<TestimonySegment> base{{"Witness", "I saw the car.", 8400}};
  const auto digest_of = [](const std::string& case_number,
                            const std::vector<TestimonySegment>& segments) {
    const std::string record = render_testimony_record(case_number, segments);
    const std::string caption = "CRYPTOGRAPHIC INTEGRITY HASH (SHA-256):\n";
    // Finds the first caption in the record, so a statement passed to this helper must not contain
    // the caption itself.
    return record.substr(record.find(caption) + caption.size(), 64);
  };
  const std::string original = digest_of("44", base);
  EXPECT_NE(digest_of("45", base), original);
  EXPECT_NE(digest_of("44", {{"Witness", "I saw the car!", 8400}}), original);
  // The offset is sealed as printed: 9400 turns [00:08] into [00:09], whereas 8500 would print the
  // same stamp and leave the digest as it was.
  EXPECT_NE(digest_of("44", {{"Witness", "I saw the car.", 9400}}), original);
  // Roles are sealed in their printed, upper-cased form.
  EXPECT_EQ(digest_of("44", {{"WITNESS", "I saw the car.", 8400}}), original);
}

}  // namespace

namespace {

// The record built with the last statement in pieces, of every size from one
// byte, is the record built whole.
TEST(StreamedTestimonyRecord, GivesTheWholeRecordForEveryPieceSize) {
  const std::string statements[] = {"", "I was \"there\".\n",
                                    "caf\xC3\xA9 \xF0\x9F\x98\x80 line\r\nnext"};
  for (const auto& statement : statements) {
    SCOPED_TRACE(statement);
    const std::vector<legal::TestimonySegment> segments = {
        {"Magistrate", "Begin.", 2500}, {"w\xC3\x9F", statement, 3'600'000}};
    const std::string want = legal::render_testimony_record("C-1", segments);
    // Size 1 cuts characters apart, such as C3 from A9, and the largest size passes the statement
    // in one piece. An empty statement still gets one round, in which add_statement is not called.
    for (std::size_t piece = 1; piece <= statement.size() + 1; ++piece) {
      legal::StreamedTestimonyRecord record("C-1", segments);
      std::string got = record.opening();
      for (std::size_t at = 0; at < statement.size(); at += piece) {
        // The record is only told of the piece; the caller writes the bytes out. The order
        // matters: the opening, then the pieces from first to last, then the closing, which
        // carries the digest.
        record.add_statement(std::string_view(statement).substr(at, piece));
        got += statement.substr(at, piece);
      }
      got += record.closing();
      EXPECT_EQ(got, want) << "pieces of " << piece;
    }
  }
}

}  // namespace

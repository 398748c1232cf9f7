/*
 * Lays out a testimony record as text and seals it with a SHA-256 digest of everything before the
 * seal block. render_testimony_record builds the whole record in one buffer, while
 * StreamedTestimonyRecord prepares the text up to the last statement and hashes as it goes,
 * leaving closing() to end the quote and add the seal. Both use the same helpers and constants,
 * which keeps their layout and hashed bytes in step.
 */
#include "legal/legal.hpp"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/digest.hpp"
#include "common/layout.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace legal {
namespace {

constexpr std::string_view kRule = common::kRuleLine;
constexpr std::string_view kHeading =
    "\xF0\x9F\x8F\x9B\xEF\xB8\x8F IN THE COURT OF COMPETENT JURISDICTION\n";
constexpr std::string_view kCaseCaption = "CASE RECORD NO: ";
constexpr std::string_view kTitle = "VERBATIM RECORD OF TESTIMONY & WITNESS DEPOSITION\n";
// From here on the captions belong to the seal block, which follows the hashed text. Changing the
// heading, case caption, title, rule or quote strings changes the digest of a record; changing the
// certification, hash caption or status does not.
constexpr std::string_view kCertification =
    "\xF0\x9F\x93\x9C ELECTRONIC EVIDENCE CERTIFICATION (SEC 65B BSA 2023 / IEA 1872)\n";
constexpr std::string_view kHashCaption = "CRYPTOGRAPHIC INTEGRITY HASH (SHA-256):\n";
constexpr std::string_view kStatus =
    "STATUS: VERBATIM SEALED \xE2\x80\xA2 BIT-PERFECT AUDIT RECORD \xE2\x80\xA2 AIR-GAPPED\n";
constexpr std::string_view kQuoteOpen = ": \"";
constexpr std::string_view kQuoteClose = "\"\n";
// SHA-256 gives 32 bytes, written as 64 hex digits.
constexpr std::size_t kDigestLength = 64;

// "[nnn] [mm:ss] " for one testimony line. Minutes are not wrapped into
// hours: a hearing of more than an hour shows 60:00 and beyond.
std::string line_prefix(std::size_t number, std::uint64_t offset_ms) {
  // 20 digits at most for each 64-bit value, plus the fixed characters.
  char buffer[64];
  const int length =
      std::snprintf(buffer, sizeof buffer, "[%03zu] [%02" PRIu64 ":%02" PRIu64 "] ", number,
                    offset_ms / 60000, (offset_ms / 1000) % 60);
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string opening_lines(std::string_view case_number) {
  std::string out;
  out.append(kHeading);
  out.append(kCaseCaption).append(case_number).append("\n");
  out.append(kRule);
  out.append(kTitle);
  out.append(kRule).append("\n");
  return out;
}

// The leading line break is part of the seal, not of the hashed text.
std::string seal_lines(std::string_view digest) {
  std::string out;
  out.append("\n").append(kRule);
  out.append(kCertification);
  out.append(kHashCaption).append(digest).append("\n");
  out.append(kStatus);
  out.append(kRule);
  return out;
}

struct PreparedLine {
  std::string prefix;
  std::string role;
};

}  // namespace

std::string render_testimony_record(std::string_view case_number,
                                    std::span<const TestimonySegment> segments) {
  // Prefixes and upper-cased roles are small; preparing them first gives the
  // exact record size, so a statement of any size is copied once and the
  // buffer never moves.
  std::vector<PreparedLine> lines;
  lines.reserve(segments.size());
  // This sum must mirror opening_lines: the two single bytes are the line breaks after the case
  // number and after the second rule.
  std::size_t covered_size = kHeading.size() + kCaseCaption.size() + case_number.size() + 1 +
                             kRule.size() + kTitle.size() + kRule.size() + 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The role is measured after upper-casing, since that is the text written.
    PreparedLine line{line_prefix(i + 1, segments[i].offset_ms),
                      common::to_upper(segments[i].role)};
    covered_size += line.prefix.size() + line.role.size() + kQuoteOpen.size() +
                    segments[i].statement.size() + kQuoteClose.size();
    lines.push_back(std::move(line));
  }
  const std::size_t seal_size = 1 + kRule.size() + kCertification.size() + kHashCaption.size() +
                                kDigestLength + 1 + kStatus.size() + kRule.size();

  std::string record;
  record.reserve(covered_size + seal_size);
  // The hint comes after the reserve, once the buffer has its final place, and before the text is
  // written into it.
  platform::hint_huge_pages(record.data(), record.capacity());
  record.append(opening_lines(case_number));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    record.append(lines[i].prefix)
        .append(lines[i].role)
        .append(kQuoteOpen)
        .append(segments[i].statement)
        .append(kQuoteClose);
  }

  // The digest is computed from the record before append adds the seal, so the seal never covers
  // itself.
  record.append(seal_lines(common::sha256_hex(record)));
  return record;
}

StreamedTestimonyRecord::StreamedTestimonyRecord(std::string_view case_number,
                                                 std::span<const TestimonySegment> segments)
    : opening_(opening_lines(case_number)) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    opening_.append(line_prefix(i + 1, segments[i].offset_ms))
        .append(common::to_upper(segments[i].role))
        .append(kQuoteOpen);
    // The last statement is left out, so opening_ ends just inside its open quote. With three
    // segments, the first two lines are complete and the third stops at the quote mark.
    if (i + 1 < segments.size()) {
      opening_.append(segments[i].statement).append(kQuoteClose);
    }
  }
  seal_.update(opening_);
}

// Call once, after the last statement has been hashed: the closing quote is fed to the running
// hash first, because it belongs to the sealed text, and only then is the digest taken.
std::string StreamedTestimonyRecord::closing() {
  seal_.update(kQuoteClose);
  std::string out(kQuoteClose);
  out.append(seal_lines(seal_.finish_hex()));
  return out;
}

}  // namespace legal

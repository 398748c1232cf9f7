/*
 * Tests the path of an update announcement from UTC time text, through the statement text that its
 * signature covers, to the verdict on the whole. The table cases start from one valid announcement
 * and alter a copy, so a wrong result points at that alteration. Order matters for the verdict: a
 * member altered after signing must fail as a signature error, while one altered before resigned()
 * gets past the signature to the checks on target, expiry and length. The clock and the running
 * target are passed in, so these verdicts depend on neither the day nor the machine.
 */
#include "update/statement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "update_test_support.hpp"

namespace {

using update::UpdateMetadata;
using update_testing::resigned;
using update_testing::SigningKey;

constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Compared byte for byte with the error message. The three escapes are the UTF-8 bytes of a dash;
// the space after them ends the last escape, which would otherwise take in a following hex digit.
const std::string kSignatureFailed =
    "[OTA SECURITY] Ed25519 signature verification FAILED \xE2\x80\x94 binary rejected and "
    "discarded. Possible supply-chain tampering detected.";

// All five members that the statement covers are set and valid, but nothing is signed yet. The
// target must stay equal to the one passed to check_release_statement(), and the expiry later than
// the `now` used there, or the accepted cases fail.
UpdateMetadata statement_members() {
  UpdateMetadata metadata{"0.2.0", "https://updates.example.com/q", kDigest, std::nullopt, false};
  metadata.length = 1234;
  metadata.target = "linux-x86_64";
  metadata.expires = "2030-01-31T08:00:00Z";
  return metadata;
}

// The result is dereferenced unchecked, so `utc` must be a time that parse_utc_time() accepts.
std::chrono::system_clock::time_point at(const char* utc) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(*update::parse_utc_time(utc)));
}

// 2000-03-01 is day 11017 after the epoch (10957 to the start of 2000, then 31 + 29), and 11017 *
// 86400 = 951868800: a century year divisible by 400 keeps its 29 February. The value -1 is a
// valid time, so it cannot double as a failure mark.
TEST(ParseUtcTime, ReadsTheOneFormAndRefusesDatesThatDoNotExist) {
  // Expected values from Python's calendar.timegm.
  const struct {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2000-03-01T00:00:00Z", 951868800},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = update::parse_utc_time(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.seconds);
  }
  // Each text breaks one rule. 1900 is divisible by 100 but not by 400, so it has no 29 February;
  // second 60 is refused even though leap seconds exist; "+024" has the right width, but a number
  // parser that takes signs would let it through.
  for (const char* text :
       {"2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-00-10T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z",
        "2024-01-01T00:00:00", "2024-01-01T00:00:00+00:00", "2024-1-01T00:00:00Z",
        "+024-01-01T00:00:00Z", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(update::parse_utc_time(text));
  }
}

TEST(ReleaseStatement, IsTheDocumentedTextWithTheDigestInLowerCase) {
  auto metadata = statement_members();
  metadata.sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const auto text = update::release_statement(metadata);
  ASSERT_TRUE(text) << text.error().message;
  // Member order and the final line break are part of the signed bytes: any difference here would
  // make signatures over the old text fail.
  EXPECT_EQ(*text,
            "quillmere-update-statement-v2\n"
            "version 0.2.0\n"
            "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
            "length 1234\n"
            "target linux-x86_64\n"
            "expires 2030-01-31T08:00:00Z\n");
}

// Each member is one line of the statement, so a line break inside a value could pass for another
// member: the version "9.0.0\nsha256 x" would add a digest line of its own.
TEST(ReleaseStatement, RefusesMembersItCannotBindUnambiguously) {
  const struct {
    const char* name;
    std::function<void(UpdateMetadata&)> change;
    const char* error;
  } cases[] = {
      {"no length", [](UpdateMetadata& m) { m.length.reset(); },
       "the announcement lacks \"length\", which the signature must cover"},
      {"no target", [](UpdateMetadata& m) { m.target.reset(); },
       "the announcement lacks \"target\", which the signature must cover"},
      {"no expiry", [](UpdateMetadata& m) { m.expires.reset(); },
       "the announcement lacks \"expires\", which the signature must cover"},
      {"digest with a space", [](UpdateMetadata& m) { m.sha256 += " "; },
       "\"sha256\" is not 64 hexadecimal digits"},
      {"digest not hex", [](UpdateMetadata& m) { m.sha256[0] = 'g'; },
       "\"sha256\" is not 64 hexadecimal digits"},
      {"line break in the version",
       [](UpdateMetadata& m) { m.version_available = "9.0.0\nsha256 x"; },
       "the version text holds a control character"},
      {"upper-case target", [](UpdateMetadata& m) { m.target = "Linux-x86_64"; },
       "\"target\" holds characters outside a-z, 0-9, \"_\" and \"-\""},
      {"target with a line break", [](UpdateMetadata& m) { m.target = "linux\nx"; },
       "\"target\" holds characters outside a-z, 0-9, \"_\" and \"-\""},
      {"expiry of another form", [](UpdateMetadata& m) { m.expires = "2030-01-31"; },
       "\"2030-01-31\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto metadata = statement_members();
    c.change(metadata);
    const auto text = update::release_statement(metadata);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, c.error);
  }
}

// Findings 1 and 10 of the review: a feed must not be able to announce an old
// signed build under a new version, keep an announcement alive forever, or
// send another platform's build; all of it is judged before any download.
TEST(CheckReleaseStatement, BindsEveryMemberToTheSignature) {
  const SigningKey key;
  const auto now = at("2030-01-01T00:00:00Z");
  const UpdateMetadata good = resigned(statement_members(), key);
  const std::string rejected = "[OTA SECURITY] Update v0.2.0 rejected: ";
  const struct {
    const char* name;
    std::function<UpdateMetadata()> make;
    std::string error;  // empty: accepted
    // Set where a statement can be built but does not match its signature. "member missing" gives
    // the same message with this left false, so its causes go unchecked.
    bool cause_is_verification = false;
  } cases[] = {
      {"as signed", [&] { return good; }, ""},
      {"upper-case digest, same statement",
       [&] {
         auto m = good;
         m.sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
         return m;
       },
       ""},
      {"only the digest signed (v1)",
       [&] {
         auto m = good;
         // A valid signature over the digest alone counts as absent, not as failed.
         m.signature_hex = key.sign_hex(m.sha256);
         m.signature_v2_hex.reset();
         return m;
       },
       "[OTA SECURITY] CRITICAL: Update v0.2.0 rejected \xE2\x80\x94 Ed25519 signature absent. "
       "All OTA binaries MUST carry a server-signed Ed25519 signature. Unsigned binary "
       "discarded."},
      {"version raised after signing",
       [&] {
         auto m = good;
         m.version_available = "99.0.0";
         return m;
       },
       kSignatureFailed, true},
      {"length changed after signing",
       [&] {
         auto m = good;
         m.length = 157286400;
         return m;
       },
       kSignatureFailed, true},
      {"expiry pushed back after signing",
       [&] {
         auto m = good;
         m.expires = "2999-01-01T00:00:00Z";
         return m;
       },
       kSignatureFailed, true},
      {"target changed after signing",
       [&] {
         auto m = good;
         // This target is also wrong for the running program, yet the signature error is expected:
         // the signature is judged first.
         m.target = "windows-x86_64";
         return m;
       },
       kSignatureFailed, true},
      {"signed by another key", [&] { return resigned(good, SigningKey()); }, kSignatureFailed,
       true},
      {"member missing", [&] {
         auto m = good;
         m.length.reset();
         return m;
       },
       kSignatureFailed},
      {"signed for another target",
       [&] {
         auto m = good;
         m.target = "windows-x86_64";
         return resigned(m, key);
       },
       rejected + "it is built for windows-x86_64, this program runs on linux-x86_64"},
      {"expired the moment it is judged",
       [&] {
         auto m = good;
         // Equal to `now`, and already expired; the next case, one second later, is accepted. An
         // announcement holds only while `now` is before its expiry.
         m.expires = "2030-01-01T00:00:00Z";
         return resigned(m, key);
       },
       rejected + "its announcement expired at 2030-01-01T00:00:00Z"},
      {"expires a second later",
       [&] {
         auto m = good;
         m.expires = "2030-01-01T00:00:01Z";
         return resigned(m, key);
       },
       ""},
      {"signed length over the limit",
       [&] {
         auto m = good;
         // Signed again, so only the size can be at fault. The limit itself is allowed, as the
         // next case shows; one byte more is not.
         m.length = update::kMaxUpdateBytes + 1;
         return resigned(m, key);
       },
       "Update payload exceeds maximum allowed limit (150 MB)"},
      {"signed length at the limit",
       [&] {
         auto m = good;
         m.length = update::kMaxUpdateBytes;
         return resigned(m, key);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked =
        update::check_release_statement(c.make(), key.public_key_hex(), "linux-x86_64", now);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
    if (c.cause_is_verification) {
      // Must stop the test on failure, since the next line reads the first cause.
      ASSERT_EQ(checked.error().causes.size(), 1U);
      // rfind() with position 0 matches only at the start, so this tests the prefix and leaves the
      // detail after it open.
      EXPECT_EQ(checked.error().causes[0].rfind("Ed25519 cryptographic signature mismatch: ", 0),
                0U)
          << checked.error().causes[0];
    }
  }
}

TEST(BuildTarget, NamesThisPlatform) {
  const std::string target(update::build_target());
  EXPECT_EQ(target.find("unknown"), std::string::npos) << target;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(target, "linux-x86_64");
#endif
}

}  // namespace

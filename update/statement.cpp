/*
 * Turns an announcement into the exact text its signature covers, verifies that signature, and
 * then judges the announcement's target, expiry and length. release_statement admits only
 * well-formed members and writes them in a fixed order, one to a line, so that signer and verifier
 * arrive at the same bytes. check_release_statement depends on its success: only then are the
 * optional members known to be present and the expiry known to parse. Between calls nothing is
 * kept but the name of the build's own target.
 */
#include "update/statement.hpp"

#include "common/ascii.hpp"
#include "platform/installer.hpp"
#include "update/download.hpp"
#include "update/verify.hpp"

namespace update {
namespace {

constexpr std::string_view kStatementHeader = "quillmere-update-statement-v2\n";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digest(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    if (!is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

// Leaves out spaces and line breaks, so that the target stays one word on its line. Looser than
// is_known_target: "foo-1" passes here.
bool is_target(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// A line break in the version would let one statement read as another.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, so UTF-8 text would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
  }
  return false;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard
// Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 becomes year 1969, with day_of_year 306 and day_of_era 135080 in era
  // 4: 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too; plain division rounds toward zero and would make
  // year_of_era negative.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// `month` indexes the table, so it must be 1 to 12. February has 28 days in 1900 and 29 in 2000.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

base::Error signature_failed(base::Error cause) {
  return std::move(cause).context(
      "[OTA SECURITY] Ed25519 signature verification FAILED \xE2\x80\x94 binary rejected and "
      "discarded. Possible supply-chain tampering detected.");
}

}  // namespace

std::string_view build_target() {
#if defined(__x86_64__) || defined(_M_X64)
#define QM_TARGET_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QM_TARGET_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define QM_TARGET_ARCH "x86"
#elif defined(__riscv) && __riscv_xlen == 64
#define QM_TARGET_ARCH "riscv64"
#else
#define QM_TARGET_ARCH "unknown"
#endif
  // The returned view points into this string, which is static so that the view stays valid after
  // the call.
  static const std::string target =
      std::string(platform::operating_system_name()).append("-" QM_TARGET_ARCH);
  return target;
#undef QM_TARGET_ARCH
}

bool is_known_target(std::string_view text) {
  // The names build_target() gives, "unknown" excepted.
  for (const std::string_view os : {"linux", "windows", "macos"}) {
    // The second substr runs only when the prefix matched, so its start never lies past the end of
    // `text`, which would throw. For "linux" alone it is empty and does not match.
    if (text.substr(0, os.size()) != os || text.substr(os.size(), 1) != "-") {
      continue;
    }
    const std::string_view arch = text.substr(os.size() + 1);
    return arch == "x86_64" || arch == "aarch64" || arch == "x86" || arch == "riscv64";
  }
  return false;
}

base::Result<std::int64_t> parse_utc_time(std::string_view text) {
  // Appended piece by piece: mingw's g++ 12 sees a false overlap (-Wrestrict)
  // in `"literal" + std::string`.
  std::string message = "\"";
  message.append(text).append("\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ");
  const base::Error malformed(std::move(message));
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) {
    return malformed;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit_wanted = kShape[i] == 'd';
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (digit_wanted ? !digit : text[i] != kShape[i]) {
      return malformed;
    }
  }
  // The shape check has left only digits at these places, four at most, so neither a digit test
  // nor an overflow test is needed.
  const auto number = [&](std::size_t at, std::size_t length) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const std::int64_t year = number(0, 4);
  const unsigned month = number(5, 2);
  const unsigned day = number(8, 2);
  const unsigned hour = number(11, 2);
  const unsigned minute = number(14, 2);
  const unsigned second = number(17, 2);
  // The month is tested before days_in_month uses it. "2023-02-29" fails because 29 exceeds 28,
  // and a leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return malformed;
  }
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

base::Result<std::string> release_statement(const UpdateMetadata& metadata) {
  const auto lacks = [](const char* member) {
    return base::Error(std::string("the announcement lacks \"") + member +
                         "\", which the signature must cover");
  };
  if (has_control_character(metadata.version_available)) {
    return base::Error("the version text holds a control character");
  }
  if (!is_digest(metadata.sha256)) {
    return base::Error("\"sha256\" is not 64 hexadecimal digits");
  }
  if (!metadata.length) {
    return lacks("length");
  }
  if (!metadata.target) {
    return lacks("target");
  }
  if (!is_target(*metadata.target)) {
    return base::Error("\"target\" holds characters outside a-z, 0-9, \"_\" and \"-\"");
  }
  if (!metadata.expires) {
    return lacks("expires");
  }
  // Checks the form only: the text as written, not the number of seconds, goes into the statement.
  QM_TRY(parse_utc_time(*metadata.expires));
  std::string text(kStatementHeader);
  text += "version " + metadata.version_available + "\n";
  text += "sha256 ";
  // Digests that differ only in letter case give the same statement.
  for (const char c : metadata.sha256) {
    text += static_cast<char>(common::ascii_lower(static_cast<unsigned char>(c)));
  }
  text += "\n";
  text += "length " + std::to_string(*metadata.length) + "\n";
  text += "target " + *metadata.target + "\n";
  text += "expires " + *metadata.expires + "\n";
  return text;
}

base::Result<void> check_release_statement(const UpdateMetadata& metadata,
                                             std::string_view public_key_hex,
                                             std::string_view target,
                                             std::chrono::system_clock::time_point now) {
  const std::string rejected = "[OTA SECURITY] Update v" + metadata.version_available + " rejected: ";
  if (!metadata.signature_v2_hex) {
    // The v1 signature alone is never enough: it leaves the version, the
    // length and the expiry open to whoever serves the feed.
    return base::Error("[OTA SECURITY] CRITICAL: Update v" + metadata.version_available +
                         " rejected \xE2\x80\x94 Ed25519 signature absent. All OTA binaries MUST "
                         "carry a server-signed Ed25519 signature. Unsigned binary discarded.");
  }
  // The signature is checked before target, expiry and length, so that those are judged only once
  // it is known to cover them.
  auto statement = release_statement(metadata);
  if (!statement) {
    return signature_failed(std::move(statement.error()));
  }
  if (auto verified = verify_ed25519_hex(public_key_hex, *statement, *metadata.signature_v2_hex);
      !verified) {
    return signature_failed(std::move(verified.error()));
  }
  if (*metadata.target != target) {
    return base::Error(rejected + "it is built for " + *metadata.target +
                         ", this program runs on " + std::string(target));
  }
  // Dereferenced without a test because release_statement has already parsed this same text.
  const std::int64_t expires = *parse_utc_time(*metadata.expires);
  const std::int64_t seconds_now =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Fractions of a second are dropped from `now`, and the expiry second itself already counts as
  // expired.
  if (seconds_now >= expires) {
    return base::Error(rejected + "its announcement expired at " + *metadata.expires);
  }
  if (*metadata.length > kMaxUpdateBytes) {
    return base::Error("Update payload exceeds maximum allowed limit (" +
                         std::to_string(kMaxUpdateBytes / (1024 * 1024)) + " MB)");
  }
  return {};
}

}  // namespace update

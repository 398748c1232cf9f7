#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/announcement.hpp"

// The signed release statement of an announcement (signature_v2_hex): one
// signature binding the version, the digest, the exact length, the target and
// an expiry time, so that no member can be swapped for another build's and no
// announcement stays valid forever.
namespace update {

// The platform this build runs on, as announcements name it: "{os}-{arch}",
// for example "linux-x86_64" or "windows-x86_64".
std::string_view build_target();

// Whether `text` is a target some build of this program names as its own:
// "{os}-{arch}" for os linux, windows or macos and arch x86_64, aarch64, x86
// or riscv64. An announcement for any other text could never be installed.
bool is_known_target(std::string_view text);

// Seconds since 1970-01-01T00:00:00Z of a time written exactly as
// "YYYY-MM-DDTHH:MM:SSZ". Any other form, or a date that does not exist,
// fails.
base::Result<std::int64_t> parse_utc_time(std::string_view text);

// The exact bytes that signature_v2_hex signs:
//   "quillmere-update-statement-v2\n"
//   "version {version_available}\n" "sha256 {digest in lower case}\n"
//   "length {decimal}\n" "target {target}\n" "expires {expires}\n"
// Fails, naming the member, when one is missing or not of its form (a digest
// of other than 64 hexadecimal digits, a control character in the version, a
// target outside [a-z0-9_-], an expiry that parse_utc_time refuses), so that
// no two announcements share one text.
base::Result<std::string> release_statement(const UpdateMetadata& metadata);

// Everything an announcement must pass before its build is downloaded: a
// signature_v2_hex that verifies with `public_key_hex` over
// release_statement(), the target `target`, an expiry after `now` and a
// length within kMaxUpdateBytes. Fails with the update task's message.
base::Result<void> check_release_statement(const UpdateMetadata& metadata,
                                             std::string_view public_key_hex,
                                             std::string_view target,
                                             std::chrono::system_clock::time_point now);

}  // namespace update

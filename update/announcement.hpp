#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace update {

// One update announcement.
struct UpdateMetadata {
  std::string version_available;
  std::string download_url;
  std::string sha256;                        // as announced, either case
  std::optional<std::string> signature_hex;  // absent: the build is unsigned
  bool mandatory = false;                    // only shown

  // The signed release statement: what `signature_v2_hex` covers besides the
  // version and the digest. Builds that predate it ignore these members.
  std::optional<std::uint64_t> length{};  // the build's exact size in bytes
  std::optional<std::string> target{};    // "{os}-{arch}", as build_target()
  std::optional<std::string> expires{};   // "YYYY-MM-DDTHH:MM:SSZ", UTC
  std::optional<std::string> signature_v2_hex{};
};

// Reads one announcement from a JSON object. Other members are ignored; a
// missing required member, a key written twice, a member of the wrong type or
// text that is not one JSON object fails with what is wrong.
base::Result<UpdateMetadata> parse_update_metadata(std::string_view json);

// Reads a feed: one announcement object or an array of them, each read as by
// parse_update_metadata. One bad announcement fails the whole feed.
base::Result<std::vector<UpdateMetadata>> parse_update_announcements(std::string_view json);

// A version as this program writes it: "MAJOR.MINOR.PATCH", each piece
// decimal ASCII digits without a leading zero (0 itself excepted) and at most
// kMaxVersionPieceDigits long, nothing before or after. The installer, the
// release tool and the build's own version setting (CMakeLists.txt) hold every
// version text to this one form, so that no two of them read one text as
// different numbers.
inline constexpr std::size_t kMaxVersionPieceDigits = 9;
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// `text` as a Version, or nullopt when it is not exactly of that form. Pure.
std::optional<Version> parse_version(std::string_view text);

// Whether `available` is a newer version than `running`: both must be
// versions of the form parse_version accepts; when either is not, nothing is
// newer. Pure.
bool is_newer_version(std::string_view available, std::string_view running);

// True for an https:// URL, and for an http:// one whose host is exactly
// "localhost" or "127.0.0.1". The text is taken exactly as written.
bool is_secure_download_url(std::string_view url);

}  // namespace update

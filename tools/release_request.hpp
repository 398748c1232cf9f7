#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/announcement.hpp"

// What the release tool is asked to sign, read from its command line and
// checked before it reads a key or writes a byte.
namespace release {

// The furthest ahead an announcement may expire. A feed frozen by whoever
// serves it goes on offering its announcements until they expire, so an
// expiry years away would keep a withdrawn build installable for years.
inline constexpr std::chrono::hours kMaxExpiryAhead{24 * 90};

struct ReleaseRequest {
  std::string build;
  std::string version;
  std::string target;
  std::string url;
  std::string expires;
  std::string key;
  std::string out;
  bool mandatory = false;
};

// Reads the tool's arguments (the program name left out): "--mandatory" and
// the seven value options, each at most once. An unknown option, a repeated
// one, one without its value or a stray argument fails. Pure.
base::Result<ReleaseRequest> parse_release_arguments(const std::vector<std::string>& args);

// Refuses what the tool must not sign, naming what is wrong: a missing
// option; a version the installer does not read (update::parse_version); a
// target no build names (update::is_known_target); an expiry not of the form
// YYYY-MM-DDTHH:MM:SSZ, not after `now` or more than kMaxExpiryAhead after
// it; a download URL the installer would refuse, or one with a control
// character or bytes that are not UTF-8. Pure.
base::Result<void> check_release_request(const ReleaseRequest& request,
                                           std::chrono::system_clock::time_point now);

// The announcement file the tool writes for `metadata`, which must carry both
// signatures and the statement's members: a JSON object, members in the order
// of the record, then a line feed.
std::string announcement_text(const update::UpdateMetadata& metadata);

}  // namespace release

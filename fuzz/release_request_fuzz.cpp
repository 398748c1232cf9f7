// Feeds arbitrary bytes to the release tool's command-line reader as its
// arguments (split at NUL bytes) and checks that whatever it accepts is fit
// to sign: a version of the one form, a known target, an expiry within its
// window, an https URL; that the statement the tool signs can be built from
// it; and that the announcement file the tool would write reads back, member
// for member, as the installer reads it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/release_request.hpp"
#include "update/announcement.hpp"
#include "update/statement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    args.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  const auto request = release::parse_release_arguments(args);
  if (!request) {
    return 0;
  }
  // 2026-12-17T00:00:00Z: expiries of the fuzz corpus sit around it.
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1797465600)};
  if (!release::check_release_request(*request, now)) {
    return 0;
  }
  const auto expires = update::parse_utc_time(request->expires);
  const std::int64_t seconds_now = 1797465600;
  if (!update::parse_version(request->version) || !update::is_known_target(request->target) ||
      !expires || *expires <= seconds_now || *expires - seconds_now > 90 * 86400 ||
      !update::is_secure_download_url(request->url) || request->build.empty() ||
      request->key.empty() || request->out.empty()) {
    std::abort();
  }
  update::UpdateMetadata metadata{request->version, request->url, std::string(64, 'a'),
                                  std::string(128, 'b'), request->mandatory};
  metadata.length = size;
  metadata.target = request->target;
  metadata.expires = request->expires;
  const auto statement = update::release_statement(metadata);
  if (!statement) {
    std::abort();
  }
  metadata.signature_v2_hex = std::string(128, 'c');
  const auto read_back = update::parse_update_metadata(release::announcement_text(metadata));
  if (!read_back || read_back->version_available != metadata.version_available ||
      read_back->download_url != metadata.download_url || read_back->sha256 != metadata.sha256 ||
      read_back->signature_hex != metadata.signature_hex ||
      read_back->mandatory != metadata.mandatory || read_back->length != metadata.length ||
      read_back->target != metadata.target || read_back->expires != metadata.expires ||
      read_back->signature_v2_hex != metadata.signature_v2_hex) {
    std::abort();
  }
  return 0;
}

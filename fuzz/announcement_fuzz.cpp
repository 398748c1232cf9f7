// Feeds arbitrary bytes to the update announcement readers, as a feed would
// deliver them, and checks what they accept.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/announcement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto one = update::parse_update_metadata(text);
  const auto feed = update::parse_update_announcements(text);
  // An object the single reader accepts is a feed of exactly that one.
  if (one && (!feed || feed->size() != 1 ||
              (*feed)[0].version_available != one->version_available ||
              (*feed)[0].download_url != one->download_url || (*feed)[0].sha256 != one->sha256 ||
              (*feed)[0].signature_hex != one->signature_hex ||
              (*feed)[0].mandatory != one->mandatory)) {
    std::abort();
  }
  if (feed) {
    for (const auto& metadata : *feed) {
      (void)update::is_newer_version(metadata.version_available, "0.1.0");
      (void)update::is_secure_download_url(metadata.download_url);
    }
  }
  return 0;
}

// Feeds arbitrary bytes to the update announcement readers, as a feed would
// deliver them, and checks what they accept.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "update/announcement.hpp"
#include "update/statement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto one = update::parse_update_metadata(text);
  const auto feed = update::parse_update_announcements(text);
  // An object the single reader accepts is a feed of exactly that one.
  if (one && (!feed || feed->size() != 1 ||
              (*feed)[0].version_available != one->version_available ||
              (*feed)[0].download_url != one->download_url || (*feed)[0].sha256 != one->sha256 ||
              (*feed)[0].signature_hex != one->signature_hex ||
              (*feed)[0].mandatory != one->mandatory || (*feed)[0].length != one->length ||
              (*feed)[0].target != one->target || (*feed)[0].expires != one->expires ||
              (*feed)[0].signature_v2_hex != one->signature_v2_hex)) {
    std::abort();
  }
  if (feed) {
    for (const auto& metadata : *feed) {
      (void)update::is_newer_version(metadata.version_available, "0.1.0");
      (void)update::is_secure_download_url(metadata.download_url);
      // A statement is built only from members of their form, and names
      // each exactly once, so that no two announcements share one.
      if (const auto statement = update::release_statement(metadata)) {
        if (statement->rfind("quillmere-update-statement-v2\nversion " +
                                 metadata.version_available + "\nsha256 ",
                             0) != 0 ||
            std::count(statement->begin(), statement->end(), '\n') != 6) {
          std::abort();
        }
      }
    }
  }
  return 0;
}

#pragma once

#include <string_view>

// What this build was configured with: the CMake cache variables of the same
// names. They live in one generated source file, so changing one recompiles
// that file alone. Constant for the life of the process; any thread may call.
namespace common {

// QUILLMERE_VERSION: the version this program reports and compares update
// announcements with.
std::string_view build_version();

// QUILLMERE_UPDATE_PUBLIC_KEY_HEX: the Ed25519 key (64 hex characters)
// update announcements must be signed with; empty when the build has none.
std::string_view update_public_key_hex();

// QUILLMERE_UPDATE_FEED_URL: where update announcements are fetched from;
// empty when the build names no feed.
std::string_view update_feed_url();

}  // namespace common

#pragma once

#include <string_view>

// What this build's updater was configured with: the CMake cache variables
// of the same names, generated into one source file, so changing one
// recompiles that file alone. Constant for the life of the process; any
// thread may call.
namespace update {

// QUILLMERE_UPDATE_PUBLIC_KEY_HEX: the Ed25519 key (64 hex characters)
// update announcements must be signed with; empty when the build has none.
std::string_view configured_public_key_hex();

// QUILLMERE_UPDATE_FEED_URL: where update announcements are fetched from;
// empty when the build names no feed.
std::string_view configured_feed_url();

}  // namespace update

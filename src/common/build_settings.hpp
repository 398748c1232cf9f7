#pragma once

#include <string_view>

// What this build was configured with: the CMake cache variables of the same
// names. They live in one generated source file, so changing one recompiles
// that file alone. Constant for the life of the process; any thread may call.
namespace common {

// QUILLMERE_VERSION: the version this program reports and compares update
// announcements with.
std::string_view build_version();

}  // namespace common

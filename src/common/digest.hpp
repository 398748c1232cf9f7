#pragma once

#include <string>
#include <string_view>

namespace common {

// SHA-256 (FIPS 180-4) of `bytes` as 64 lower-case hexadecimal characters,
// most significant nibble of each byte first. Safe from any thread.
std::string sha256_hex(std::string_view bytes);

}  // namespace common

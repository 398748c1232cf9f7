#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace update {

// The bytes written by `hex`: pairs of hexadecimal digits, either letter case.
// Fails on an odd number of digits or a character that is not a digit.
base::Result<std::string> decode_hex(std::string_view hex);

// Checks that `public_key` (exactly 32 bytes) encodes a point of the Ed25519
// curve as RFC 8032 section 5.1.3 decodes it (y below the field prime, an x
// that satisfies the curve equation, no sign bit on x = 0) and that the point
// is not one of the eight of small order, with which forged signatures
// verify. Fails with what is wrong. Safe from any thread.
base::Result<void> check_ed25519_point(std::string_view public_key);

// Checks a public key as verify_ed25519_hex does before it looks at a
// signature: hexadecimal text of 32 bytes encoding a curve point that is not
// of small order. Fails with verify_ed25519_hex's messages.
base::Result<void> check_public_key_hex(std::string_view public_key_hex);

// Verifies the pure Ed25519 signature `signature_hex` of `message` with the
// key `public_key_hex` (both hexadecimal text). Each step fails with its own
// message: key hex, key length, key point, signature hex, signature length,
// and a mismatch (which covers an S not below the group order). Safe from
// any thread.
base::Result<void> verify_ed25519_hex(std::string_view public_key_hex,
                                        std::string_view message,
                                        std::string_view signature_hex);

}  // namespace update

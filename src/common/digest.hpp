#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace common {

// Frees an OpenSSL digest context (EVP_MD_CTX), for std::unique_ptr.
struct DigestContextFree {
  void operator()(evp_md_ctx_st* ctx) const;
};

// SHA-256 (FIPS 180-4) of `bytes` as 64 lower-case hexadecimal characters,
// most significant nibble of each byte first. Safe from any thread.
std::string sha256_hex(std::string_view bytes);

}  // namespace common

#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

// libcrypto's own names for EVP_MAC and EVP_MAC_CTX, so that includers of
// this header need none of its headers.
struct evp_mac_st;
struct evp_mac_ctx_st;

namespace common {

struct CryptoApi;

// Keyed tags of the pieces of a byte stream, so that a second read can be
// shown to give the same pieces as the first: tag each piece of the first
// read, then compare the tag of each piece of the second read, under the same
// object and index, before using any of its bytes. The key is random, made
// per object and held only inside libcrypto's context, so whoever can change
// the input cannot make a change that keeps the tags; tags from two objects
// never compare equal except by chance.
//
// A tag is GMAC with AES-256-GCM, whose GHASH runs several times as fast as
// SHA-256, with the piece's index as the IV: every piece of the first read
// has an IV of its own, and pieces that swap places do not pass. The second
// read tags a piece under the same index again, which, should its bytes have
// changed, reuses an IV; that helps forge tags only whoever sees both tags, so
// a tag must never leave the process: never printed, sent or stored where
// anyone but the process's own user can read it (an unnamed temporary file
// of its own is no further from reach than its memory).
//
// One thread at a time: the object reuses a single context for every piece.
class PieceTags {
 public:
  using Tag = std::array<unsigned char, 16>;

  // An object with a fresh random key, or why none can be made (libcrypto
  // cannot be loaded or lacks GMAC or AES-256-GCM, or the system has no
  // randomness), in one line.
  static base::Result<PieceTags> create();

  PieceTags(PieceTags&& other) noexcept;
  PieceTags& operator=(PieceTags&& other) noexcept;
  PieceTags(const PieceTags&) = delete;
  PieceTags& operator=(const PieceTags&) = delete;
  ~PieceTags();

  // The tag of `bytes` as piece number `index`; the pieces of one read need
  // indices of their own. Fails only when libcrypto does (memory); a
  // moved-from object must not be asked.
  base::Result<Tag> tag(std::uint64_t index, std::string_view bytes);

 private:
  PieceTags(const CryptoApi& api, evp_mac_st* mac, evp_mac_ctx_st* context)
      : api_(&api), mac_(mac), context_(context) {}
  void release() noexcept;

  const CryptoApi* api_ = nullptr;
  evp_mac_st* mac_ = nullptr;
  evp_mac_ctx_st* context_ = nullptr;
};

}  // namespace common

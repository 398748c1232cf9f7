#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace common {

// Whether SHA-256 can be computed: the library that computes it (see
// common/crypto.hpp) is loaded on the first call. A task that seals or checks
// digests asks first, so that a missing library ends it with this error; the
// functions below must not be called after it fails.
base::Result<void> sha256_ready();

// SHA-256 (FIPS 180-4) of `bytes` as 64 lower-case hexadecimal characters,
// most significant nibble of each byte first. Safe from any thread.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces; the same digest as sha256_hex of
// the pieces joined. One thread at a time. Throws std::bad_alloc when there
// is no memory for its state.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything given so far, in the form of sha256_hex. Ends
  // the object's use.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace common

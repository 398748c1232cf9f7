#include "common/digest.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/crypto.hpp"

namespace common {

base::Result<void> sha256_ready() {
  if (const auto& api = crypto_api(); !api) {
    return base::Error("SHA-256 is unavailable: " + api.error().message);
  }
  return {};
}

struct Sha256::State {
  const CryptoApi* api = nullptr;
  SHA256_CTX ctx{};
};

// The direct SHA-256 functions allocate nothing and cannot fail on a loaded
// library; failing all the same means the library itself is broken, and a
// wrong digest must never be printed in its place. The same goes for a call
// without sha256_ready() first.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  const auto& api = crypto_api();
  if (!api) {
    std::abort();
  }
  state_->api = &*api;
  if (state_->api->SHA256_Init(&state_->ctx) != 1) {
    std::abort();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (state_->api->SHA256_Update(&state_->ctx, bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  if (state_->api->SHA256_Final(hash.data(), &state_->ctx) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[hash[i] >> 4];
    out[2 * i + 1] = kHex[hash[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

}  // namespace common

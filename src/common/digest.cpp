#include "common/digest.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common/crypto.hpp"

namespace common {

Result<void> sha256_ready() {
  const auto& api = crypto_api();
  if (!api) {
    return Error("SHA-256 is unavailable: " + api.error().message);
  }
  // The first digest sets up the library's algorithm tables, which takes
  // memory it may not get; a failure then is reported here, not met by a
  // digest that must not fail.
  std::unique_ptr<EVP_MD_CTX, decltype(CryptoApi::EVP_MD_CTX_free)> ctx(api->EVP_MD_CTX_new(),
                                                                        api->EVP_MD_CTX_free);
  if (!ctx || api->EVP_DigestInit_ex(ctx.get(), api->EVP_sha256(), nullptr) != 1) {
    const unsigned long code = api->ERR_get_error();
    api->ERR_clear_error();
    char reason[256] = "no reason given";
    if (code != 0) {
      api->ERR_error_string_n(code, reason, sizeof reason);
    }
    return Error(std::string("SHA-256 is unavailable: the library cannot start it (") + reason +
                 ")");
  }
  return {};
}

struct Sha256::State {
  struct Free {
    const CryptoApi* api;
    void operator()(EVP_MD_CTX* ctx) const { api->EVP_MD_CTX_free(ctx); }
  };

  explicit State(const CryptoApi& crypto) : api(crypto), ctx(nullptr, Free{&crypto}) {}

  const CryptoApi& api;
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

namespace {

// Called without sha256_ready() first: a wrong digest must never be printed
// for want of the library.
const CryptoApi& loaded_api() {
  const auto& api = crypto_api();
  if (!api) {
    std::abort();
  }
  return *api;
}

}  // namespace

// SHA-256 is always available in OpenSSL's default provider, and
// sha256_ready() has started it once: failing to start it again is the
// library running out of memory. Failing to feed or finish it means the
// library itself is broken, and a wrong digest must never be printed in its
// place.
Sha256::Sha256() : state_(std::make_unique<State>(loaded_api())) {
  state_->ctx.reset(state_->api.EVP_MD_CTX_new());
  if (!state_->ctx) {
    throw std::bad_alloc();
  }
  if (state_->api.EVP_DigestInit_ex(state_->ctx.get(), state_->api.EVP_sha256(), nullptr) != 1) {
    state_->api.ERR_clear_error();
    throw std::bad_alloc();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (state_->api.EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned int length = 0;
  if (state_->api.EVP_DigestFinal_ex(state_->ctx.get(), hash.data(), &length) != 1 ||
      length != 32) {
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

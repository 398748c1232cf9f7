#include "common/piece_tags.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "platform/platform.hpp"

namespace common {
namespace {

constexpr std::size_t kKeyBytes = 32;
// GCM's own IV length, which it uses as it is; any other length would be
// hashed into one first.
constexpr std::size_t kIvBytes = 12;

base::Error unavailable(const std::string& why) {
  return base::Error("keyed tags are unavailable: " + why);
}

}  // namespace

base::Result<PieceTags> PieceTags::create() {
  const auto& loaded = crypto_api();
  if (!loaded) {
    return unavailable(loaded.error().message);
  }
  const CryptoApi& api = *loaded;

  EVP_MAC* mac = api.EVP_MAC_fetch(nullptr, "GMAC", nullptr);
  if (mac == nullptr) {
    return unavailable("libcrypto has no GMAC (" + crypto_error_reason(api, "not found") + ")");
  }
  EVP_MAC_CTX* context = api.EVP_MAC_CTX_new(mac);
  if (context == nullptr) {
    const std::string reason = crypto_error_reason(api, "out of memory");
    api.EVP_MAC_free(mac);
    return unavailable("no GMAC context (" + reason + ")");
  }
  // From here the object owns both and frees them on every way out.
  PieceTags tags(api, mac, context);

  std::array<unsigned char, kKeyBytes> key{};
  if (auto filled = platform::random_bytes(key); !filled) {
    return unavailable("no random key (" + filled.error().message + ")");
  }
  char cipher[] = "AES-256-GCM";
  const OSSL_PARAM params[] = {
      api.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      api.OSSL_PARAM_construct_end(),
  };
  const int keyed = api.EVP_MAC_init(context, key.data(), key.size(), params);
  // The context holds the key schedule it needs; no copy of the key outlives
  // this call.
  api.OPENSSL_cleanse(key.data(), key.size());
  if (keyed != 1) {
    return unavailable("GMAC cannot be keyed with AES-256-GCM (" +
                       crypto_error_reason(api, "no reason given") + ")");
  }
  return tags;
}

PieceTags::PieceTags(PieceTags&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)),
      mac_(std::exchange(other.mac_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

PieceTags& PieceTags::operator=(PieceTags&& other) noexcept {
  if (this != &other) {
    release();
    api_ = std::exchange(other.api_, nullptr);
    mac_ = std::exchange(other.mac_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

PieceTags::~PieceTags() { release(); }

void PieceTags::release() noexcept {
  if (api_ == nullptr) {
    return;
  }
  // Freeing the context also wipes the key schedule inside it.
  api_->EVP_MAC_CTX_free(context_);
  api_->EVP_MAC_free(mac_);
  context_ = nullptr;
  mac_ = nullptr;
  api_ = nullptr;
}

base::Result<PieceTags::Tag> PieceTags::tag(std::uint64_t index, std::string_view bytes) {
  // Big-endian, in the last eight bytes: distinct indices, distinct IVs.
  std::array<unsigned char, kIvBytes> iv{};
  for (std::size_t i = 0; i < sizeof index; ++i) {
    iv[kIvBytes - 1 - i] = static_cast<unsigned char>(index >> (8 * i));
  }
  const OSSL_PARAM params[] = {
      api_->OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, iv.data(), iv.size()),
      api_->OSSL_PARAM_construct_end(),
  };
  Tag tag{};
  std::size_t length = 0;
  // Without a key, EVP_MAC_init keeps the cipher and key schedule and only
  // starts a new message under the new IV.
  if (api_->EVP_MAC_init(context_, nullptr, 0, params) != 1 ||
      api_->EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1 ||
      api_->EVP_MAC_final(context_, tag.data(), &length, tag.size()) != 1) {
    return base::Error("cannot tag piece " + std::to_string(index) + " (" +
                 crypto_error_reason(*api_, "GMAC failed") + ")");
  }
  if (length != tag.size()) {
    return base::Error("cannot tag piece " + std::to_string(index) + " (GMAC gave " +
                 std::to_string(length) + " bytes)");
  }
  return tag;
}

}  // namespace common

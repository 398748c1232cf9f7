#include "update/verify.hpp"

#include <array>
#include <cstddef>
#include <memory>

#include "common/crypto.hpp"

namespace update {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

using common::CryptoApi;
using Bn = std::unique_ptr<BIGNUM, decltype(CryptoApi::BN_free)>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Arithmetic modulo p = 2^255 - 19 on OpenSSL big numbers. An operation
// that fails (memory) marks the whole computation failed, so that a chain of
// steps is checked once at its end.
class FieldArithmetic {
 public:
  explicit FieldArithmetic(const CryptoApi& crypto)
      : crypto_(crypto),
        ctx_(crypto.BN_CTX_new(), crypto.BN_CTX_free),
        p_(number()),
        d_(number()) {
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    Bn t = number();
    check(p_ && t && crypto_.BN_set_bit(p_.get(), 255) == 1 &&
          crypto_.BN_sub_word(p_.get(), 19) == 1);
    check(ctx_ != nullptr && crypto_.BN_set_word(t.get(), 121666) == 1);
    check(!failed_ && crypto_.BN_mod_inverse(d_.get(), t.get(), p_.get(), ctx_.get()) != nullptr);
    check(crypto_.BN_set_word(t.get(), 121665) == 1);
    mul(d_.get(), d_.get(), t.get());
    check(!failed_ && crypto_.BN_sub(d_.get(), p_.get(), d_.get()) == 1);
  }

  const CryptoApi& crypto() const { return crypto_; }
  bool failed() const { return failed_; }
  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* d() const { return d_.get(); }

  Bn number() {
    Bn n(crypto_.BN_new(), crypto_.BN_free);
    check(n != nullptr);
    return n;
  }
  Bn from_little_endian(const std::array<unsigned char, kPublicKeyBytes>& bytes) {
    Bn n = number();
    check(n && crypto_.BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), n.get()) !=
                   nullptr);
    return n;
  }
  // p - 1 - k for a small k, the exponents of the square-root formulas.
  Bn p_minus(BN_ULONG k) {
    Bn n = number();
    check(n && crypto_.BN_copy(n.get(), p_.get()) != nullptr &&
          crypto_.BN_sub_word(n.get(), k) == 1);
    return n;
  }

  void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    check(!failed_ && crypto_.BN_mod_mul(r, a, b, p_.get(), ctx_.get()) == 1);
  }
  void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    check(!failed_ && crypto_.BN_mod_add(r, a, b, p_.get(), ctx_.get()) == 1);
  }
  void sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    check(!failed_ && crypto_.BN_mod_sub(r, a, b, p_.get(), ctx_.get()) == 1);
  }
  void pow(BIGNUM* r, const BIGNUM* a, const BIGNUM* e) {
    check(!failed_ && crypto_.BN_mod_exp(r, a, e, p_.get(), ctx_.get()) == 1);
  }
  void shift_right(BIGNUM* r, int bits) { check(!failed_ && crypto_.BN_rshift(r, r, bits) == 1); }

 private:
  void check(bool ok) { failed_ = failed_ || !ok; }

  const CryptoApi& crypto_;
  std::unique_ptr<BN_CTX, decltype(CryptoApi::BN_CTX_free)> ctx_;
  bool failed_ = false;
  Bn p_;
  Bn d_;
};

// The library's table, or the reason a signature cannot be checked at all.
base::Result<const CryptoApi*> crypto() {
  const auto& api = common::crypto_api();
  if (!api) {
    return base::Error("Ed25519 signatures cannot be checked: " + api.error().message);
  }
  return &*api;
}

base::Error arithmetic_failed() {
  return base::Error("big-number arithmetic failed");
}

// An encoded point: y in little-endian order, with the sign of x in the top
// bit of the last byte.
struct PointEncoding {
  std::array<unsigned char, kPublicKeyBytes> y{};
  bool x_is_odd = false;
};

PointEncoding split_encoding(std::string_view encoded) {
  PointEncoding encoding;
  for (std::size_t i = 0; i < kPublicKeyBytes; ++i) {
    encoding.y[i] = static_cast<unsigned char>(encoded[i]);
  }
  encoding.x_is_odd = (encoding.y[31] & 0x80) != 0;
  encoding.y[31] &= 0x7F;
  return encoding;
}

// Solves the curve equation for x (RFC 8032, 5.1.3, steps 2 and 3): x^2 =
// u / v with u = y^2 - 1 and v = d y^2 + 1; the candidate root is
// x = u v^3 (u v^7)^((p - 5) / 8), times sqrt(-1) = 2^((p - 1) / 4) when
// v x^2 = -u. Fails when u / v has no square root, that is when y is on no
// point of the curve; otherwise tells whether x is 0 (whose sign bit must
// then be clear).
base::Result<bool> recover_x_is_zero(FieldArithmetic& field, const BIGNUM* y) {
  Bn y2 = field.number(), u = field.number(), v = field.number(), v3 = field.number(),
     w = field.number(), x = field.number(), check = field.number();
  if (field.failed()) {
    return arithmetic_failed();
  }
  field.mul(y2.get(), y, y);
  field.sub(u.get(), y2.get(), field.crypto().BN_value_one());
  field.mul(v.get(), field.d(), y2.get());
  field.add(v.get(), v.get(), field.crypto().BN_value_one());
  field.mul(v3.get(), v.get(), v.get());
  field.mul(v3.get(), v3.get(), v.get());
  field.mul(w.get(), v3.get(), v3.get());
  field.mul(w.get(), w.get(), v.get());
  field.mul(w.get(), w.get(), u.get());
  Bn exponent = field.p_minus(5);
  field.shift_right(exponent.get(), 3);
  field.pow(w.get(), w.get(), exponent.get());
  field.mul(x.get(), u.get(), v3.get());
  field.mul(x.get(), x.get(), w.get());
  field.mul(check.get(), x.get(), x.get());
  field.mul(check.get(), check.get(), v.get());
  field.add(w.get(), check.get(), u.get());  // v x^2 + u: zero when v x^2 = -u
  if (field.failed()) {
    return arithmetic_failed();
  }
  if (field.crypto().BN_cmp(check.get(), u.get()) != 0 && !field.crypto().BN_is_zero(w.get())) {
    return base::Error("no x coordinate satisfies the curve equation for this y");
  }
  // Multiplying by sqrt(-1) changes no x of zero into one that is not, so
  // the candidate already tells.
  return static_cast<bool>(field.crypto().BN_is_zero(x.get()));
}

// The y coordinates (sign bit cleared) of the eight points of order 1, 2, 4
// and 8: y = 1, p - 1, 0, and the two of order 8. A key among them verifies
// forged signatures (with the neutral point, an all-zero S fits any message).
bool has_small_order(const std::array<unsigned char, kPublicKeyBytes>& y) {
  static constexpr std::array<std::array<unsigned char, kPublicKeyBytes>, 5> kSmallOrder = {{
      {0x01},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0x7f},
      {0x00},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98,
       0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53,
       0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67,
       0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac,
       0x03, 0x7a},
  }};
  for (const auto& small : kSmallOrder) {
    if (small == y) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return base::Error("odd number of hexadecimal digits (" + std::to_string(hex.size()) +
                         ")");
  }
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const int value = hex_value(hex[i]);
    if (value < 0) {
      return base::Error("invalid hexadecimal character at position " + std::to_string(i));
    }
    auto& byte = bytes[i / 2];
    byte = static_cast<char>(i % 2 == 0 ? value << 4 : (static_cast<unsigned char>(byte) | value));
  }
  return bytes;
}

base::Result<void> check_ed25519_point(std::string_view public_key) {
  if (public_key.size() != kPublicKeyBytes) {
    return base::Error("a point is encoded in 32 bytes");
  }
  QM_TRY_ASSIGN(const CryptoApi* api, crypto());
  const PointEncoding encoding = split_encoding(public_key);
  FieldArithmetic field(*api);
  Bn y = field.from_little_endian(encoding.y);
  if (field.failed()) {
    return arithmetic_failed();
  }
  if (field.crypto().BN_cmp(y.get(), field.p()) >= 0) {
    return base::Error("y coordinate is not below the field prime 2^255 - 19");
  }
  QM_TRY_ASSIGN(const bool x_is_zero, recover_x_is_zero(field, y.get()));
  if (x_is_zero && encoding.x_is_odd) {
    return base::Error("x coordinate is zero but its sign bit is set");
  }
  if (has_small_order(encoding.y)) {
    return base::Error("the point has small order: signatures checked with it prove nothing");
  }
  return {};
}

namespace {

base::Result<std::string> decode_public_key(std::string_view public_key_hex) {
  auto key = decode_hex(public_key_hex);
  if (!key) {
    return base::Error("Invalid public key hex: " + key.error().message);
  }
  if (key->size() != kPublicKeyBytes) {
    return base::Error("Invalid Ed25519 public key length (must be 32 bytes)");
  }
  if (auto point = check_ed25519_point(*key); !point) {
    return base::Error("Invalid Ed25519 verifying key point: " + point.error().message);
  }
  return key;
}

}  // namespace

base::Result<void> check_public_key_hex(std::string_view public_key_hex) {
  // A missing library is not a fault of the key.
  QM_TRY(crypto());
  QM_TRY(decode_public_key(public_key_hex));
  return {};
}

base::Result<void> verify_ed25519_hex(std::string_view public_key_hex,
                                        std::string_view message,
                                        std::string_view signature_hex) {
  QM_TRY_ASSIGN(const CryptoApi* api, crypto());
  const CryptoApi& c = *api;
  QM_TRY_ASSIGN(const std::string key, decode_public_key(public_key_hex));
  auto signature = decode_hex(signature_hex);
  if (!signature) {
    return base::Error("Invalid signature hex: " + signature.error().message);
  }
  if (signature->size() != kSignatureBytes) {
    return base::Error("Invalid Ed25519 signature length (must be 64 bytes)");
  }

  std::unique_ptr<EVP_PKEY, decltype(CryptoApi::EVP_PKEY_free)> pkey(
      c.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
      c.EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(CryptoApi::EVP_MD_CTX_free)> ctx(c.EVP_MD_CTX_new(),
                                                                        c.EVP_MD_CTX_free);
  if (!pkey || !ctx ||
      c.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Error("Ed25519 cryptographic signature mismatch: " +
                         common::crypto_error_reason(c, "verifier could not be set up"));
  }
  // Pure Ed25519 takes the whole message in one call; OpenSSL refuses the
  // streaming form. It also refuses an S not below the group order.
  static const unsigned char kEmpty = 0;
  const auto* message_bytes = message.empty()
                                  ? &kEmpty
                                  : reinterpret_cast<const unsigned char*>(message.data());
  const int verdict = c.EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      message_bytes, message.size());
  if (verdict != 1) {
    return base::Error("Ed25519 cryptographic signature mismatch: " +
                         common::crypto_error_reason(c, "signature does not verify"));
  }
  return {};
}

}  // namespace update

#include "update/verify.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>

namespace update {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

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

// The oldest queued OpenSSL error, or `fallback`; the thread's queue is
// emptied so that a later call does not report a stale reason.
std::string openssl_reason(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

common::Result<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return common::Error("odd number of hexadecimal digits (" + std::to_string(hex.size()) +
                         ")");
  }
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const int value = hex_value(hex[i]);
    if (value < 0) {
      return common::Error("invalid hexadecimal character at position " + std::to_string(i));
    }
    auto& byte = bytes[i / 2];
    byte = static_cast<char>(i % 2 == 0 ? value << 4 : (static_cast<unsigned char>(byte) | value));
  }
  return bytes;
}

common::Result<void> check_ed25519_point(std::string_view public_key) {
  if (public_key.size() != kPublicKeyBytes) {
    return common::Error("a point is encoded in 32 bytes");
  }
  const common::Error arithmetic_failed("big-number arithmetic failed");
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), u(BN_new()), v(BN_new()), x(BN_new()),
      t(BN_new()), e(BN_new());
  if (!ctx || !p || !d || !y || !u || !v || !x || !t || !e) {
    return arithmetic_failed;
  }

  // The encoding is y in little-endian order, with the sign of x in the top
  // bit of the last byte.
  unsigned char encoded[kPublicKeyBytes];
  for (std::size_t i = 0; i < kPublicKeyBytes; ++i) {
    encoded[i] = static_cast<unsigned char>(public_key[i]);
  }
  const bool x_is_odd = (encoded[31] & 0x80) != 0;
  encoded[31] &= 0x7F;

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1 &&
            BN_set_word(t.get(), 121666) == 1 &&
            BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
            BN_set_word(t.get(), 121665) == 1 &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
            BN_sub(d.get(), p.get(), d.get()) == 1 &&
            BN_lebin2bn(encoded, kPublicKeyBytes, y.get()) != nullptr;
  if (!ok) {
    return arithmetic_failed;
  }
  if (BN_cmp(y.get(), p.get()) >= 0) {
    return common::Error("y coordinate is not below the field prime 2^255 - 19");
  }

  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1. The candidate root is
  // x = u v^3 (u v^7)^((p - 5) / 8).
  Bn v3(BN_new()), w(BN_new());
  ok = v3 && w && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) == 1 &&
       BN_mod_sqr(v3.get(), v.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(v3.get(), v3.get(), v.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_sqr(w.get(), v3.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(w.get(), w.get(), v.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(w.get(), w.get(), u.get(), p.get(), ctx.get()) == 1 &&
       BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 5) == 1 &&
       BN_rshift(e.get(), e.get(), 3) == 1 &&
       BN_mod_exp(w.get(), w.get(), e.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(x.get(), x.get(), w.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_mul(t.get(), t.get(), v.get(), p.get(), ctx.get()) == 1;
  if (!ok) {
    return arithmetic_failed;
  }

  // v x^2 = u: x is a root. v x^2 = -u: x times a square root of -1,
  // 2^((p - 1) / 4), is. Otherwise u / v has no square root and y is not on
  // the curve.
  if (BN_cmp(t.get(), u.get()) != 0) {
    ok = BN_mod_add(w.get(), t.get(), u.get(), p.get(), ctx.get()) == 1;
    if (!ok) {
      return arithmetic_failed;
    }
    if (!BN_is_zero(w.get())) {
      return common::Error("no x coordinate satisfies the curve equation for this y");
    }
    ok = BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 1) == 1 &&
         BN_rshift(e.get(), e.get(), 2) == 1 && BN_set_word(w.get(), 2) == 1 &&
         BN_mod_exp(w.get(), w.get(), e.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_mul(x.get(), x.get(), w.get(), p.get(), ctx.get()) == 1;
    if (!ok) {
      return arithmetic_failed;
    }
  }
  if (BN_is_zero(x.get()) && x_is_odd) {
    return common::Error("x coordinate is zero but its sign bit is set");
  }
  return {};
}

common::Result<void> verify_ed25519_hex(std::string_view public_key_hex,
                                        std::string_view message,
                                        std::string_view signature_hex) {
  auto key = decode_hex(public_key_hex);
  if (!key) {
    return common::Error("Invalid public key hex: " + key.error().message);
  }
  if (key->size() != kPublicKeyBytes) {
    return common::Error("Invalid Ed25519 public key length (must be 32 bytes)");
  }
  if (auto point = check_ed25519_point(*key); !point) {
    return common::Error("Invalid Ed25519 verifying key point: " + point.error().message);
  }
  auto signature = decode_hex(signature_hex);
  if (!signature) {
    return common::Error("Invalid signature hex: " + signature.error().message);
  }
  if (signature->size() != kSignatureBytes) {
    return common::Error("Invalid Ed25519 signature length (must be 64 bytes)");
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
      key->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return common::Error("Ed25519 cryptographic signature mismatch: " +
                         openssl_reason("verifier could not be set up"));
  }
  // Pure Ed25519 takes the whole message in one call; OpenSSL refuses the
  // streaming form. It also refuses an S not below the group order.
  static const unsigned char kEmpty = 0;
  const auto* message_bytes = message.empty()
                                  ? &kEmpty
                                  : reinterpret_cast<const unsigned char*>(message.data());
  const int verdict = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      message_bytes, message.size());
  if (verdict != 1) {
    return common::Error("Ed25519 cryptographic signature mismatch: " +
                         openssl_reason("signature does not verify"));
  }
  return {};
}

}  // namespace update

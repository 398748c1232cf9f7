#pragma once

// SHA-256 is reached through its direct functions, which OpenSSL 3 marks
// deprecated but keeps for the whole 3.x series: they run the same code as the
// EVP interface without first setting up its algorithm providers and reading
// the system's OpenSSL configuration, which cost a seal a few milliseconds.
// This header must come before any other OpenSSL header of its file.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

#include "base/result.hpp"

// The libcrypto functions the program calls, reached through one table. On
// Linux the library is Debian's shared libcrypto, loaded the first time a
// digest, a signature or a keyed tag is needed: linked in, its relocated
// tables alone cost every run, `--help` included, about 90 copy-on-write page
// faults at start. On Windows the static archive is linked in and the table
// points into it.
namespace common {

#define QM_CRYPTO_FUNCTIONS(F)                                                               \
  F(SHA256_Init) F(SHA256_Update) F(SHA256_Final) F(EVP_MD_CTX_new) F(EVP_MD_CTX_free)      \
  F(EVP_DigestVerifyInit) F(EVP_DigestVerify)                                                \
  F(EVP_PKEY_new_raw_public_key) F(EVP_PKEY_free) F(BN_CTX_new) F(BN_CTX_free) F(BN_new)     \
  F(BN_free) F(BN_copy) F(BN_cmp) F(BN_is_zero) F(BN_value_one) F(BN_lebin2bn) F(BN_set_bit) \
  F(BN_set_word) F(BN_sub) F(BN_sub_word) F(BN_rshift) F(BN_mod_add) F(BN_mod_sub)          \
  F(BN_mod_mul) F(BN_mod_exp) F(BN_mod_inverse) F(ERR_get_error) F(ERR_clear_error)          \
  F(ERR_error_string_n) F(EVP_MAC_fetch) F(EVP_MAC_free) F(EVP_MAC_CTX_new)                  \
  F(EVP_MAC_CTX_free) F(EVP_MAC_init) F(EVP_MAC_update) F(EVP_MAC_final)                     \
  F(OSSL_PARAM_construct_utf8_string) F(OSSL_PARAM_construct_octet_string)                   \
  F(OSSL_PARAM_construct_end) F(OPENSSL_cleanse)

struct CryptoApi {
#define QM_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  QM_CRYPTO_FUNCTIONS(QM_CRYPTO_MEMBER)
#undef QM_CRYPTO_MEMBER
};

// The library the program loads where it does not link libcrypto in.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The table from the library `library_name`, loaded as every run-time library
// is (platform::LibraryFunctions), or why it cannot be (the library or one of
// its functions is missing), in one line.
base::Result<CryptoApi> load_crypto_api(const std::string& library_name);

// The oldest error libcrypto queued on this thread, in one line, or
// `fallback` when there is none; the queue is emptied so that a later call
// does not report a stale reason.
std::string crypto_error_reason(const CryptoApi& crypto, const char* fallback);

// The program's table, made on the first call and kept for the process;
// later calls give the first call's outcome. Safe from any thread.
const base::Result<CryptoApi>& crypto_api();

}  // namespace common

#include "common/crypto.hpp"

#include "platform/library_functions.hpp"

namespace common {

base::Result<CryptoApi> load_crypto_api(const std::string& library_name) {
  platform::LibraryFunctions functions(library_name);
  CryptoApi api;
#define QM_CRYPTO_LOOK_UP(name) functions.get(#name, api.name);
  QM_CRYPTO_FUNCTIONS(QM_CRYPTO_LOOK_UP)
#undef QM_CRYPTO_LOOK_UP
  if (const auto& failed = functions.error()) {
    // One line: the reason is shown as a cause of whatever needed the table.
    return base::Error(failed->message + " (" + failed->causes.front() + ")");
  }
  return api;
}

std::string crypto_error_reason(const CryptoApi& crypto, const char* fallback) {
  const unsigned long code = crypto.ERR_get_error();
  crypto.ERR_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256] = {};
  crypto.ERR_error_string_n(code, text, sizeof text);
  return text;
}

const base::Result<CryptoApi>& crypto_api() {
#ifdef QUILLMERE_CRYPTO_LINKED
  // No system libcrypto to load (Windows): the static archive is part of the
  // executable.
  static const base::Result<CryptoApi> api = [] {
    CryptoApi linked;
#define QM_CRYPTO_LINKED(name) linked.name = &::name;
    QM_CRYPTO_FUNCTIONS(QM_CRYPTO_LINKED)
#undef QM_CRYPTO_LINKED
    return linked;
  }();
#else
  static const base::Result<CryptoApi> api = load_crypto_api(kCryptoLibrary);
#endif
  return api;
}

}  // namespace common

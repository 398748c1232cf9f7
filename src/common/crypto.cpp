#include "common/crypto.hpp"

#include "common/platform.hpp"

namespace common {

Result<CryptoApi> load_crypto_api(const std::string& library_name) {
  auto library = load_library(library_name);
  if (!library) {
    return Error("cannot load " + library_name + " (" + library.error().message + ")");
  }
  CryptoApi api;
#define QM_CRYPTO_LOOK_UP(name)                                                       \
  if (auto symbol = library_symbol(*library, #name); symbol) {                        \
    api.name = reinterpret_cast<decltype(api.name)>(*symbol);                          \
  } else {                                                                            \
    return Error(library_name + " lacks " #name " (" + symbol.error().message + ")");  \
  }
  QM_CRYPTO_FUNCTIONS(QM_CRYPTO_LOOK_UP)
#undef QM_CRYPTO_LOOK_UP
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

const Result<CryptoApi>& crypto_api() {
#ifdef QUILLMERE_CRYPTO_LINKED
  // No system libcrypto to load (Windows): the static archive is part of the
  // executable.
  static const Result<CryptoApi> api = [] {
    CryptoApi linked;
#define QM_CRYPTO_LINKED(name) linked.name = &::name;
    QM_CRYPTO_FUNCTIONS(QM_CRYPTO_LINKED)
#undef QM_CRYPTO_LINKED
    return linked;
  }();
#else
  static const Result<CryptoApi> api = load_crypto_api(kCryptoLibrary);
#endif
  return api;
}

}  // namespace common

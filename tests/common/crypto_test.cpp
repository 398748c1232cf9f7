#include <gtest/gtest.h>

#include <string>

#include "common/crypto.hpp"

namespace {

// A library that cannot serve as libcrypto ends the loading with a one-line
// reason naming what is missing, never a table with holes in it.
TEST(LoadCryptoApi, NamesWhatIsMissing) {
  struct Case {
    const char* library;
    const char* expected;
  };
  const Case cases[] = {
      {"quillmere-missing-library-for-this-test", "quillmere-missing-library-for-this-test"},
#ifdef _WIN32
      {"kernel32.dll", "kernel32.dll lacks "},
#else
      {"libm.so.6", "libm.so.6 lacks "},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const auto api = common::load_crypto_api(c.library);
    ASSERT_FALSE(api);
    EXPECT_NE(api.error().message.find(c.expected), std::string::npos) << api.error().message;
    EXPECT_EQ(api.error().message.find('\n'), std::string::npos) << api.error().message;
  }
}

}  // namespace

#include "platform/library_functions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

#ifdef _WIN32
constexpr const char* kPresentLibrary = "kernel32.dll";
constexpr const char* kPresentFunction = "GetLastError";
#else
constexpr const char* kPresentLibrary = "libm.so.6";
constexpr const char* kPresentFunction = "cos";
#endif

// Callers word the failure their own way from its two parts, so both must
// be there: what failed, and the system's reason as the one cause. After a
// failure nothing more is looked up, so no table is half filled and used.
TEST(LibraryFunctions, StopsAtTheFirstFailureAndSaysWhichItWas) {
  const struct {
    const char* library;
    const char* first;
    std::string message;
  } cases[] = {
      {"quillmere-missing-library-for-this-test", kPresentFunction,
       "cannot load quillmere-missing-library-for-this-test"},
      {kPresentLibrary, "quillmere_missing_function",
       std::string(kPresentLibrary) + " lacks quillmere_missing_function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    platform::LibraryFunctions functions(c.library);
    double (*first)(double) = nullptr;
    double (*present)(double) = nullptr;
    functions.get(c.first, first).get(kPresentFunction, present);
    ASSERT_TRUE(functions.error());
    EXPECT_EQ(functions.error()->message, c.message);
    ASSERT_EQ(functions.error()->causes.size(), 1U);
    EXPECT_FALSE(functions.error()->causes.front().empty());
    EXPECT_EQ(present, nullptr);
  }
}

TEST(LibraryFunctions, FindsWhatTheLibraryHas) {
  platform::LibraryFunctions functions(kPresentLibrary);
  void* (*function)() = nullptr;
  functions.get(kPresentFunction, function);
  EXPECT_FALSE(functions.error());
  EXPECT_NE(functions.library(), nullptr);
  EXPECT_NE(function, nullptr);
}

}  // namespace

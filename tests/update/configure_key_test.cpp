// Finding 6, at build time: configuring a build that names a feed fails
// unless its public key can verify what the feed announces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

testing_support::ProcessResult configure(const std::vector<std::string>& settings) {
  const testing_support::ScopedTempDir build;
  std::vector<std::string> argv{QUILLMERE_CMAKE_COMMAND, "-S",
                                testing_support::source_dir().string(), "-B",
                                build.path().string(), "-G", "Ninja",
                                "-DQUILLMERE_BUILD_TESTS=OFF"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  return testing_support::run_process(argv);
}

testing_support::ProcessResult configure_with_key(const std::string& key) {
  return configure({"-DQUILLMERE_UPDATE_FEED_URL=https://updates.example.com/feed",
                    "-DQUILLMERE_UPDATE_PUBLIC_KEY_HEX=" + key});
}

// CMake wraps its messages; the words are compared without the wrapping.
std::string unwrapped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == ' ') {
      if (!out.empty() && out.back() != ' ') {
        out += ' ';
      }
    } else {
      out += c;
    }
  }
  return out;
}

TEST(ConfigureKeyCheck, RefusesAFeedWithoutAUsableKey) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the host's CMake, a Linux program, whose exit status and messages do "
                  "not come back through Wine (a refused configure reads as status 0); the "
                  "check belongs to the build, not to the target, and the Linux suite runs it";
#endif
  const struct {
    const char* name;
    std::string key;
    const char* error;  // nullptr: configures
  } cases[] = {
      {"63 characters", std::string(63, 'a'),
       "QUILLMERE_UPDATE_PUBLIC_KEY_HEX must be 64 hexadecimal characters"},
      {"the neutral point", "01" + std::string(62, '0'),
       "Invalid Ed25519 verifying key point: the point has small order"},
      // RFC 8032, section 7.1, test 1.
      {"a point of large order",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = configure_with_key(c.key);
    if (c.error == nullptr) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    } else {
      EXPECT_NE(run.status, 0);
      EXPECT_NE(unwrapped(run.err).find(c.error), std::string::npos) << run.err;
    }
  }
}

// The installer reads no version but MAJOR.MINOR.PATCH, so a build of any
// other version is refused when it is configured, not when it first updates.
TEST(ConfigureVersionCheck, RefusesAVersionTheInstallerCannotRead) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the host's CMake; see ConfigureKeyCheck";
#endif
  const struct {
    const char* version;
    bool configures;
  } cases[] = {
      {"0.1.0-rc.5", false},
      {"0.18446744073709551616.5", false},
      {"1000000000.0.0", false},
      {"0.01.0", false},
      {"v0.2.0", false},
      {"0.2", false},
      {"999999999.0.10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto run = configure({std::string("-DQUILLMERE_VERSION=") + c.version});
    if (c.configures) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    } else {
      EXPECT_NE(run.status, 0);
      EXPECT_NE(unwrapped(run.err).find(std::string("the version \"") + c.version + "\""),
                std::string::npos)
          << run.err;
    }
  }
}

}  // namespace

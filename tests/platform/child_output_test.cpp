// Another program run through the platform layer, with its output on a pipe:
// what it receives as arguments, and which program is run at all.

#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::ScopedTempDir;

#ifdef _WIN32
constexpr const char* kProgramSuffix = ".exe";
#else
constexpr const char* kProgramSuffix = "";
#endif

// Sets an environment variable of this process for the test's duration.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    // Both copies: the C runtime's, which getenv reads, and Windows' own,
    // which a new process inherits.
    const std::wstring wide = value ? platform::to_wide(value) : L"";
    SetEnvironmentVariableW(platform::to_wide(name_).c_str(), value ? wide.c_str() : nullptr);
    _putenv_s(name_.c_str(), value ? value : "");
#else
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Everything the program wrote, and its exit status.
std::string run_to_end(const std::vector<std::string>& argv, int* status = nullptr) {
  auto child = platform::ChildOutput::start(argv);
  if (!child) {
    return "start failed: " + child.error().message;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = child->read_some(buffer, sizeof buffer);
    if (!got || *got == 0) {
      break;
    }
    out.append(buffer, *got);
  }
  auto waited = child->wait();
  if (status != nullptr) {
    *status = waited ? *waited : -1;
  }
  return out;
}

TEST(ChildOutput, EveryArgumentArrivesWhole) {
  // What a command line would split, join or unescape: on Windows the
  // arguments travel as one quoted line that the program parses back.
  const std::vector<std::string> arguments = {
      "plain",
      "two words",
      "",
      "tab\there",
      "quote\"inside",
      "\"quoted\"",
      "trailing backslash\\",
      "back\\\\slashes\\\\\"then a quote",
      "C:\\Program Files\\x\\",
      "\\\\server\\share",
      "caf\xC3\xA9 \xE2\x9C\x93",
      "-i",
      "file:-i talk; rm -rf x.mp3",
      "%PATH% ^& | > <",
  };
  std::vector<std::string> argv = {QUILLMERE_FAKE_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string want;
  for (const auto& argument : arguments) {
    want += argument + "\n";
  }
  int status = -1;
  EXPECT_EQ(run_to_end(argv, &status), want);
  EXPECT_EQ(status, 0);
}

TEST(ChildOutput, RunsAProgramFromThePathOnly) {
  ScopedTempDir tools;
  ScopedTempDir here;
  const std::string name = "quillmere-fake-tool";
  std::filesystem::copy_file(QUILLMERE_FAKE_PROGRAM, tools.path() / (name + kProgramSuffix));
  std::filesystem::copy_file(QUILLMERE_FAKE_PROGRAM, here.path() / (name + kProgramSuffix));
  const auto old_folder = std::filesystem::current_path();
  std::filesystem::current_path(here.path());

  {
    // Found on PATH, by its name alone.
    const ScopedVariable path("PATH", tools.path().string());
    EXPECT_EQ(run_to_end({name, "found"}), "found\n");
  }
  {
    // In the current folder only: never run from there, neither because it
    // is the current folder nor through a relative PATH entry.
    ScopedTempDir empty;
#ifdef _WIN32
    const ScopedVariable path("PATH", empty.path().string() + ";.");
#else
    const ScopedVariable path("PATH", empty.path().string());
#endif
    auto child = platform::ChildOutput::start({name, "planted"});
    EXPECT_FALSE(child);
    if (!child) {
      EXPECT_EQ(child.error().message.rfind("No such file or directory", 0), 0U)
          << child.error().message;
    }
  }
  std::filesystem::current_path(old_folder);
}

TEST(ChildOutput, ReportsTheExitStatus) {
  ScopedTempDir dir;
  const ScopedVariable role("QUILLMERE_FAKE_FFMPEG_DIR", dir.path().string());
  testing_support::write_bytes(dir.path() / "raw", std::string("\0\1\r\n\x1a\xff", 6));
  int status = -1;
  EXPECT_EQ(run_to_end({QUILLMERE_FAKE_PROGRAM, "x"}, &status), std::string("\0\1\r\n\x1a\xff", 6));
  EXPECT_EQ(status, 0);
  testing_support::write_bytes(dir.path() / "fail", "");
  EXPECT_EQ(run_to_end({QUILLMERE_FAKE_PROGRAM, "x"}, &status), "");
  EXPECT_EQ(status, 1);
}

}  // namespace

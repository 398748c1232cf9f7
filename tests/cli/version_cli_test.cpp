// Runs the built program: the version line, and the runs it must leave alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_expect.hpp"
#include "common/build_settings.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::kBanner;
using testing_support::run_program;
using testing_support::ScopedTempDir;

// The trailing newline is part of the expected text, so comparing the whole output also catches a
// banner or anything else printed around the line.
std::string version_line() {
  return "quillmere_transcriber " + std::string(common::build_version()) + "\n";
}

TEST(Version, PrintsTheVersionLineAlone) {
  const std::string line = version_line();
  const std::vector<std::string> cases[] = {
      {"--version"},
      {"-V"},
      {"stray", "--version", "words"},
      {"--title", "--version"},  // as another option's value too, as help is
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = run_program(args);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Version, YieldsToHelpAndToEveryMode) {
  const struct {
    std::vector<std::string> args;
    // Compared as a prefix, so whatever a mode prints after it is left open.
    std::string out_starts_with;
  } cases[] = {
      {{"--version", "--help"}, kBanner + "Usage: quillmere_transcriber [OPTIONS]\n"},
      {{"-V", "-h"}, kBanner + "Usage: quillmere_transcriber [OPTIONS]\n"},
      {{"--redact", "--version"}, kBanner + "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7]"},
      {{"-V", "--dictate"}, kBanner},
      {{"--version", "--srt", "talk.mp4"}, kBanner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new folder for each run keeps files left by one case out of the next.
    ScopedTempDir dir;
    const auto r = run_program(c.args, testing_support::in_dir(dir.path()));
    EXPECT_EQ(r.out.substr(0, c.out_starts_with.size()), c.out_starts_with);
    // The prefix check would still pass if the version line came later in the output, so the whole
    // output is searched for it.
    EXPECT_EQ(r.out.find(version_line()), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::run_process;
using testing_support::ScopedTempDir;

// Whatever the address-space limit, a run that got past the loader ends
// with its result or with an `Error:` line and status 1: never an abort
// (an exception nobody caught) nor a crash.
TEST(MemoryLimitCli, EveryLimitEndsInAResultOrAReportedError) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no address-space limit for a process";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit tried here";
#else
  ScopedTempDir dir;
  std::string large;
  for (int i = 0; large.size() < (std::size_t{6} << 20); ++i) {
    large += "Card 4111 1111 1111 1111, cvv: 123, patient reports mild fever, motion " +
             std::to_string(i) + ".\n";
  }
  testing_support::write_bytes(dir.path() / "large.txt", large);
  const std::string wav =
      (testing_support::testdata_dir() / "wav" / "pluck-pcm16.wav").string();
  // The small runs fail only in a narrow band of limits, if at all; the
  // large ones need tens of megabytes and must fail below that.
  const struct {
    std::string arguments;
    bool must_fail_somewhere;
  } runs[] = {
      {"--help", false},
      {"--legal hello", false},
      {"--redact large.txt", true},
      {"--legal - <large.txt", true},
      {"--medical large.txt", true},
      {"--diarize '" + wav + "'", true},
  };
  const std::string program = testing_support::executable();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.arguments);
    bool started = false;   // the loader ran: from here on every end is the program's
    bool loaded = false;    // some limit got past the loader
    bool reported = false;  // some limit ended in an `Error:` line
    for (int kib = 8000; kib <= 80000; kib += kib < 16000 ? 250 : 4000) {
      SCOPED_TRACE(std::to_string(kib) + " KiB");
      const auto r = run_process(
          {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + "; exec '" + program + "' " + run.arguments},
          testing_support::in_dir(dir.path()));
      if (r.status == 127 && r.err.find("error while loading shared libraries") !=
                                 std::string::npos) {
        ASSERT_FALSE(loaded) << "the loader failed above a limit it passed";
        started = true;
        continue;
      }
      if (!started && r.status >= 128) {
        continue;  // the kernel gave up before the loader could run
      }
      started = loaded = true;
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
      if (r.status == 1) {
        reported = true;
        const bool runtime = r.err.rfind("Failed building the Runtime: ", 0) == 0;
        EXPECT_TRUE(runtime || r.err.find("Error: ") != std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
      }
    }
    EXPECT_TRUE(loaded);
    if (run.must_fail_somewhere) {
      EXPECT_TRUE(reported) << "no limit was small enough to fail the run";
    }
  }
#endif
}

}  // namespace

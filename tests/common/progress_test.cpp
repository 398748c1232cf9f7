#include "common/progress.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "common/file_io.hpp"

namespace {

using namespace std::chrono_literals;
using common::ProgressUnit;

constexpr std::uint64_t kMiB = 1 << 20;

#ifndef _WIN32
// Reads what is waiting on `fd` without blocking.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

#endif

// The progress line of a run watched on a terminal, and of the same run with
// standard error captured: nothing at all there.
TEST(Progress, DrawnOnATerminalOnlyAfterASecondAndErasedWhenDone) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo-terminal to stand for the console (openpty); a Windows "
                  "console cannot be made inside a test run under Wine";
#else
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    int reader = -1;
    int writer = -1;
    if (terminal) {
      ASSERT_EQ(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    } else {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      reader = ends[0];
      writer = ends[1];
    }
    // Standard error is where the program draws; the test's own is put back.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(writer, STDERR_FILENO);
    {
      common::StandardStream err(common::StandardStream::Which::kError);
      auto now = std::chrono::steady_clock::time_point{};
      common::Progress progress(err, ProgressUnit::kBytes, [&now] { return now; });
      progress.update(1 * kMiB, 100 * kMiB);
      now += 900ms;
      progress.update(10 * kMiB, 100 * kMiB);  // quick runs show nothing
      now += 200ms;
      progress.update(20 * kMiB, 100 * kMiB);
      now += 100ms;
      progress.update(21 * kMiB, 100 * kMiB);  // redrawn a few times a second only
      now += 200ms;
      progress.update(100 * kMiB, 100 * kMiB);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(writer);
    EXPECT_EQ(drain(reader),
              terminal ? "\r\x1B[K20.0 MiB of 100.0 MiB (20%), 18.2 MiB/s, 0:04 left"
                         "\r\x1B[K100.0 MiB of 100.0 MiB (100%), 71.4 MiB/s"
                         "\r\x1B[K"
                       : "");
    ::close(reader);
  }
#endif
}

TEST(DescribeProgress, AmountRateAndTimeLeft) {
  const struct {
    ProgressUnit unit;
    std::uint64_t done;
    std::uint64_t total;
    std::chrono::nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {ProgressUnit::kAudioMilliseconds, 90'000, 600'000, 3s,
       "1:30 of 10:00 audio (15%), 30.0x real time, 0:17 left"},
      {ProgressUnit::kBytes, 1536, 0, 1s, "1.5 KiB, 1.5 KiB/s"},  // total unknown
      {ProgressUnit::kBytes, 512, 3 * kMiB * 1024, 2s,
       "512 B of 3.0 GiB (0%), 256 B/s, 3495:15:10 left"},
      {ProgressUnit::kBytes, 0, 100, 2s, "0 B of 100 B (0%), 0 B/s"},  // no rate yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(common::describe_progress(c.unit, c.done, c.total, c.elapsed), c.want);
  }
}

}  // namespace

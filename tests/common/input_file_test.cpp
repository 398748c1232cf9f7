#include "common/input_file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <string>

namespace {

// A terminal reports its end of file (Ctrl-D) once and then reads on: once
// the end has been seen, no later read may take what is typed after it.
TEST(InputFile, EndOfATerminalIsFinal) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo-terminal (openpty)";
#else
  int terminal = -1;
  int typed = -1;
  ASSERT_EQ(::openpty(&terminal, &typed, nullptr, nullptr, nullptr), 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(typed, &settings), 0);
  settings.c_lflag |= ICANON;
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(typed, TCSANOW, &settings), 0);
  // Typed ahead, so that a read past the end would return at once instead
  // of waiting.
  const std::string keys = "first line\n\x04" "after the end\n";
  ASSERT_EQ(::write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));

  auto input = common::InputFile::open(::ptsname(terminal));
  ASSERT_TRUE(input) << input.error().message;
  char buffer[256];
  auto got = input->read_full(buffer, sizeof buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "first line\n");
  // One read only: were the end not kept, a second one would wait for more
  // typing.
  got = input->read_some(buffer, sizeof buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u) << std::string(buffer, *got);
  ::close(typed);
  ::close(terminal);
#endif
}

}  // namespace

#pragma once

#include <cerrno>
#include <ctime>
#include <string>

#include "base/result.hpp"
#include "platform/platform.hpp"

// What the two implementations of the platform layer (platform_posix.cpp,
// platform_windows.cpp) share; nothing else includes it.
namespace platform::detail {

inline base::Error errno_error(int error_number) {
  return base::Error(describe_os_error(error_number));
}

// What a C library call returned, as a T, when it succeeded (returned no
// negative value); errno's error when it failed. Call it straight after the
// call, before anything else can change errno.
template <typename T, typename Value>
base::Result<T> errno_result(Value value) {
  if (value < 0) {
    return errno_error(errno);
  }
  return static_cast<T>(value);
}

// The error number of a C library call that returns 0 on success, or 0.
inline int errno_of(int status) {
  return status != 0 ? errno : 0;
}

// The calendar time of `seconds` in the host's local time zone, the TZ
// setting read as it is at the call; false when it cannot be converted.
bool to_local_time(std::time_t seconds, std::tm& civil);

// The environment variable `name`, or `fallback` when it is unset or empty.
std::string setting_or(const char* name, const char* fallback);

// Random letters for a file name, from the system's random generator.
base::Result<std::string> random_name_part();

// How many names create_exclusive tries before it gives up: each is taken
// only by a file of the same random name, so more than one is already rare.
inline constexpr int kCreateAttempts = 100;

// The C library's words for an error number.
std::string error_number_text(int error_number);

}  // namespace platform::detail

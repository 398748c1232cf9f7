#pragma once

// A stand-in for ffmpeg, for the whole-program tests of recordings that are
// not WAV files.

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace testing_support {

#ifndef _WIN32
// A stand-in for ffmpeg on the PATH: a script that records its arguments and
// writes `raw` (or fails), as the real program would write decoded samples.
inline std::filesystem::path fake_ffmpeg(const std::filesystem::path& dir, const std::string& raw,
                                         bool fails = false) {
  write_bytes(dir / "raw", raw);
  // PATH holds only this folder, so the script names everything by its path.
  const std::string quoted = "'" + dir.string() + "'";
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quoted + "/args\n" +
                             std::string(fails ? "exit 1\n" : "exec /bin/cat " + quoted + "/raw\n");
  write_bytes(dir / "ffmpeg", script);
  std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
  return dir;
}
#endif

}  // namespace testing_support

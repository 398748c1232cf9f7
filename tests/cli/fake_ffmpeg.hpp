#pragma once

// A stand-in for ffmpeg, for the whole-program tests of recordings that are
// not WAV files.

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace testing_support {

// A stand-in for ffmpeg on the PATH (tests/platform/fake_program): it records
// its arguments in `dir` and writes `raw` (or fails), as the real program
// would write decoded samples. The run must have `dir` as its PATH and as
// QUILLMERE_FAKE_FFMPEG_DIR.
inline std::filesystem::path fake_ffmpeg(const std::filesystem::path& dir, const std::string& raw,
                                         bool fails = false) {
#ifdef _WIN32
  const auto program = dir / "ffmpeg.exe";
#else
  const auto program = dir / "ffmpeg";
#endif
  if (!std::filesystem::exists(program)) {
    std::filesystem::copy_file(QUILLMERE_FAKE_PROGRAM, program);
  }
  write_bytes(dir / "raw", raw);
  std::filesystem::remove(dir / "fail");
  if (fails) {
    write_bytes(dir / "fail", "");
  }
  return dir;
}

}  // namespace testing_support

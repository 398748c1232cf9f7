#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace common {

enum class ProgressUnit { kBytes, kAudioMilliseconds };

// How far a long run has come, drawn on one line of a terminal: amount done,
// rate and time left. Nothing is drawn when the stream is not a terminal (so
// captured output stays as it is) nor before the run has lasted a second, and
// the line is erased when the run is done. One thread at a time.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Draws on `terminal` when it is a StandardStream on a terminal. `clock`
  // replaces the steady clock in tests.
  explicit Progress(std::ostream& terminal, ProgressUnit unit, Clock clock = {});
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // `done` of `total` units; a total of 0 is unknown (standard input). Cheap
  // enough to call for every piece: the line is redrawn a few times a second.
  void update(std::uint64_t done, std::uint64_t total);
  // Erases the line if one was drawn. Also done on destruction.
  void finish();

 private:
  std::ostream& terminal_;
  ProgressUnit unit_;
  Clock clock_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// The text of the progress line, without the cursor controls.
std::string describe_progress(ProgressUnit unit, std::uint64_t done, std::uint64_t total,
                              std::chrono::nanoseconds elapsed);

}  // namespace common

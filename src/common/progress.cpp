/*
 * Builds the text of a progress line and redraws it in place on a terminal. The constructor
 * decides once whether the stream is a terminal and takes the start time; update() measures
 * against that start and against the last drawing, and finish(), which the destructor also calls,
 * erases the line. describe_progress() depends on its arguments alone, so its text needs neither
 * terminal nor clock.
 */
#include "common/progress.hpp"

#include <cstdio>

#include "common/file_io.hpp"

namespace common {
namespace {

using std::chrono::steady_clock;

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// Back to the start of the line and clear to its end: the next text, or
// nothing, then stands where the last one was.
constexpr std::string_view kReturnAndClear = "\r\x1B[K";

std::string bytes_text(double bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so huge amounts stay in TiB; 1536 bytes take one step and give "1.5
  // KiB".
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string clock_text(std::uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

// Audio amounts arrive in milliseconds and lose their fraction of a second: 61999 becomes "1:01".
std::string amount_text(ProgressUnit unit, std::uint64_t amount) {
  return unit == ProgressUnit::kBytes ? bytes_text(static_cast<double>(amount))
                                      : clock_text(amount / 1000);
}

}  // namespace

std::string describe_progress(ProgressUnit unit, std::uint64_t done, std::uint64_t total,
                              std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // With no time elapsed the rate is 0, which also leaves out the time left below.
  const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
  std::string text = amount_text(unit, done);
  if (total > 0) {
    text += " of " + amount_text(unit, total);
    if (unit == ProgressUnit::kAudioMilliseconds) {
      text += " audio";
    }
    char percent[16];
    // The cast cuts off the fraction, so 999 of 1000 shows 99%.
    std::snprintf(percent, sizeof percent, " (%d%%)",
                  static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    text += percent;
  }
  char speed[48];
  if (unit == ProgressUnit::kBytes) {
    std::snprintf(speed, sizeof speed, ", %s/s", bytes_text(rate).c_str());
  } else {
    // The rate is milliseconds of audio per second: 120000 done in 10 seconds is 12000, shown as
    // 12.0x.
    std::snprintf(speed, sizeof speed, ", %.1fx real time", rate / 1000.0);
  }
  text += speed;
  // Also keeps the unsigned difference below from wrapping when `done` has reached or passed
  // `total`, or the total is unknown.
  if (total > done && rate > 0.0) {
    const auto left = static_cast<std::uint64_t>(static_cast<double>(total - done) / rate + 0.5);
    text += ", " + clock_text(left) + " left";
  }
  return text;
}

// Members are initialized in the order the class declares them: clock_ must stay ahead of start_,
// and start_ ahead of last_draw_.
Progress::Progress(std::ostream& terminal, ProgressUnit unit, Clock clock)
    : terminal_(terminal),
      unit_(unit),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      enabled_(is_terminal(terminal)),
      start_(clock_()),
      last_draw_(start_) {}

Progress::~Progress() {
  finish();
}

void Progress::update(std::uint64_t done, std::uint64_t total) {
  if (!enabled_) {
    return;
  }
  const auto now = clock_();
  // The redraw interval counts only while a line is on the screen, so the first drawing waits for
  // the quiet start alone.
  if (now - start_ < kQuietStart || (drawn_ && now - last_draw_ < kRedrawInterval)) {
    return;
  }
  terminal_ << kReturnAndClear << describe_progress(unit_, done, total, now - start_)
            << std::flush;
  drawn_ = true;
  last_draw_ = now;
}

void Progress::finish() {
  // Clearing drawn_ makes a second call, such as the destructor's, write nothing.
  if (drawn_) {
    terminal_ << kReturnAndClear << std::flush;
    drawn_ = false;
  }
}

}  // namespace common

#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/keywords.hpp"

// Markdown boardroom minutes built from a discussion by fixed keyword rules.
// Pure apart from reading the clock and the local time zone; they print
// nothing and never fail.
namespace minutes {

struct ActionItem {
  std::string task;
  std::string assignee;
  std::string due;  // a term in words, not a date
};

struct BoardMinutes {
  std::string title;
  std::string date;  // local calendar date, YYYY-MM-DD
  std::vector<std::string> attendees;
  std::string summary;
  std::vector<std::string> decisions;   // one or two sentences
  std::vector<ActionItem> action_items;  // one or two rows
};

// The minutes of `discussion` under `title`, dated `now` in the host's local
// time zone (the TZ variable included, daylight saving applied). Keywords are
// matched in a lower-cased copy as plain substrings; the title takes no part
// in matching. Reading the time zone settings is not safe while another
// thread changes the environment.
BoardMinutes build_board_minutes(std::string_view title, std::string_view discussion,
                                 std::chrono::system_clock::time_point now);

// The keywords the rules test, for a discussion scanned in pieces
// (common::KeywordScanner).
std::span<const std::string_view> minutes_keywords();

// The minutes of a discussion in which `hits` (over minutes_keywords()) were
// found; the same as build_board_minutes of that discussion.
BoardMinutes build_board_minutes(std::string_view title, const common::KeywordHits& hits,
                                 std::chrono::system_clock::time_point now);

// As above, dated by the system clock at the call.
BoardMinutes build_board_minutes(std::string_view title, std::string_view discussion);

// The calendar date of `instant` in the host's local time zone, as YYYY-MM-DD.
std::string local_date(std::chrono::system_clock::time_point instant);

// The minutes as Markdown, ending in "\n".
std::string render_board_minutes(const BoardMinutes& minutes);

}  // namespace minutes

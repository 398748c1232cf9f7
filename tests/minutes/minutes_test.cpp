#include "minutes/minutes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/documents.hpp"

namespace {

using minutes::build_board_minutes;
using minutes::render_board_minutes;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Sets TZ for the lifetime of the object and restores the previous setting.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      previous_ = old;
    }
#ifdef _WIN32
    _putenv_s("TZ", zone);
    _tzset();
#else
    setenv("TZ", zone, 1);
    tzset();
#endif
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
#ifdef _WIN32
    _putenv_s("TZ", previous_ ? previous_->c_str() : "");
    _tzset();
#else
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

 private:
  std::optional<std::string> previous_;
};

constexpr auto kInstant =
    sys_days{std::chrono::year{2026} / std::chrono::March / 10} + 10h + 30min;

const char* const kRelease = "Engineering Lead";
const char* const kAudit = "Legal Sentinel";
const char* const kFallback = "Operations Lead";
const char* const kDecisionOne =
    "Unanimously approved Q4 financial budget and sovereign infrastructure rollout.";
const char* const kDecisionTwo =
    "Agreed on 100% on-device air-gapped deployment for client data security.";
const char* const kNoMotion = "General status review completed without contested motions.";

TEST(BoardMinutes, DemonstrationDiscussionByteForByte) {
  ScopedTimeZone utc("UTC");
  const auto minutes = build_board_minutes(
      "Boardroom Strategy Summit",
      "Executive board agreed to deploy 100% air-gapped sovereign AI. We must audit release "
      "binaries and verify compliance.",
      kInstant);
  EXPECT_EQ(render_board_minutes(minutes), testing_support::demo_minutes("2026-03-10"));
}

TEST(BoardMinutes, KeywordRules) {
  const struct {
    const char* discussion;
    std::vector<std::string> decisions;
    std::vector<std::string> assignees;
  } cases[] = {
      {"", {kNoMotion}, {kFallback}},
      {"Status update only.", {kNoMotion}, {kFallback}},
      // Keywords match inside longer words and in any letter case.
      {"The board remains undecided", {kDecisionOne, kDecisionTwo}, {kFallback}},
      {"Two members disagreed", {kDecisionOne, kDecisionTwo}, {kFallback}},
      {"Motion DISAPPROVED", {kDecisionOne, kDecisionTwo}, {kFallback}},
      {"AGREED to DEPLOY", {kDecisionOne, kDecisionTwo}, {kRelease}},
      {"redeployment next week", {kNoMotion}, {kRelease}},
      {"binaries released", {kNoMotion}, {kRelease}},
      {"the auditor asked", {kNoMotion}, {kAudit}},
      {"an illegal clause", {kNoMotion}, {kAudit}},
      {"paralegal review", {kNoMotion}, {kAudit}},
      {"COMPLIANCE", {kNoMotion}, {kAudit}},
      // Release item first, audit item second, whatever the order in the text.
      {"audit first, then release", {kNoMotion}, {kRelease, kAudit}},
      // A Cyrillic capital A that looks Latin does not spell "agreed".
      {"\xD0\x90GREED", {kNoMotion}, {kFallback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.discussion);
    const auto minutes = build_board_minutes("T", c.discussion, kInstant);
    EXPECT_EQ(minutes.decisions, c.decisions);
    std::vector<std::string> assignees;
    for (const auto& item : minutes.action_items) {
      assignees.push_back(item.assignee);
    }
    EXPECT_EQ(assignees, c.assignees);
    EXPECT_EQ(minutes.attendees, (std::vector<std::string>{"Executive Board",
                                                            "Chief Systems Architect",
                                                            "Head of Operations"}));
  }
}

TEST(BoardMinutes, FallbackItemIsNumberedOne) {
  const std::string rendered = render_board_minutes(build_board_minutes("T", "", kInstant));
  EXPECT_NE(rendered.find("### \xE2\x9A\x96\xEF\xB8\x8F Key Decisions Adopted\n"
                          "1. General status review completed without contested motions.\n\n"
                          "### \xE2\x9A\xA1 Numbered Action Item Checklist\n"
                          "1. **[ ] Circulate revised project roadmap to executive board** "
                          "\xE2\x80\x94 *Assignee: Operations Lead (Due: Within 48 hours)*\n\n"
                          "---\n"),
            std::string::npos);
}

TEST(BoardMinutes, TitleIsUpperCasedInTheHeadingOnly) {
  const struct {
    const char* title;
    const char* heading;
    const char* summary_start;
  } cases[] = {
      {"", "# \xF0\x9F\x93\x8B EXECUTIVE BOARDROOM MINUTES: \n",
       "The executive board convened for ''. Major"},
      {"Q3 'Go/No-Go' *Review*",
       "# \xF0\x9F\x93\x8B EXECUTIVE BOARDROOM MINUTES: Q3 'GO/NO-GO' *REVIEW*\n",
       "The executive board convened for 'Q3 'Go/No-Go' *Review*'. Major"},
      {"Stra\xC3\x9F" "enbau \xCE\xA3\xCF\x85\xCE\xBD\xCE\xAD\xCE\xB4\xCF\x81\xCE\xB9\xCE\xBF",
       "# \xF0\x9F\x93\x8B EXECUTIVE BOARDROOM MINUTES: STRASSENBAU "
       "\xCE\xA3\xCE\xA5\xCE\x9D\xCE\x88\xCE\x94\xCE\xA1\xCE\x99\xCE\x9F\n",
       "The executive board convened for 'Stra\xC3\x9F" "enbau "
       "\xCE\xA3\xCF\x85\xCE\xBD\xCE\xAD\xCE\xB4\xCF\x81\xCE\xB9\xCE\xBF'. Major"},
      // The title takes no part in keyword matching.
      {"agreed release audit", "# \xF0\x9F\x93\x8B EXECUTIVE BOARDROOM MINUTES: AGREED RELEASE AUDIT\n",
       "The executive board convened for 'agreed release audit'. Major"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto minutes = build_board_minutes(c.title, "", kInstant);
    EXPECT_EQ(minutes.title, c.title);
    EXPECT_EQ(minutes.decisions, std::vector<std::string>{kNoMotion});
    const std::string rendered = render_board_minutes(minutes);
    EXPECT_EQ(rendered.rfind(c.heading, 0), 0u);
    EXPECT_NE(rendered.find(std::string("### \xF0\x9F\x93\x8C Executive Summary\n") +
                            c.summary_start),
              std::string::npos);
  }
}

TEST(LocalDate, FollowsTheLocalZoneAndDaylightSaving) {
  // Each zone by its tz database name and in the POSIX form with a
  // three-letter name, the only one
  // Windows' C runtime reads (with the United States' summer-time rules);
  // null where that form cannot say it. Windows' runtime converts no instant
  // before 1970.
  const struct {
    const char* zone;
    const char* offset_form;
    std::chrono::system_clock::time_point instant;
    const char* date;
  } cases[] = {
      {"UTC", "UTC0", kInstant, "2026-03-10"},
      // East of UTC, just after local midnight: already the next day.
      {"Pacific/Kiritimati", "LNT-14", kInstant, "2026-03-11"},
      // West of UTC, just before local midnight: still the previous day.
      {"Pacific/Pago_Pago", "SST11", kInstant, "2026-03-09"},
      // 04:30 UTC is 00:30 under summer time in New York (23:30 without it).
      // Summer time named in TZ is the runtime's own business on Windows (its
      // rules, not the system's), and Wine's runtime applies none.
      {"America/New_York", nullptr, sys_days{std::chrono::year{2026} / 7 / 1} + 4h + 30min,
       "2026-07-01"},
      {"America/New_York", "EST5EDT", sys_days{std::chrono::year{2026} / 1 / 1} + 4h + 30min,
       "2025-12-31"},
      {"UTC", nullptr, sys_days{std::chrono::year{1969} / 12 / 31} + 23h, "1969-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
#ifdef _WIN32
    if (c.offset_form == nullptr) {
      continue;
    }
    ScopedTimeZone zone(c.offset_form);
#else
    ScopedTimeZone zone(c.zone);
#endif
    EXPECT_EQ(minutes::local_date(c.instant), c.date);
    EXPECT_EQ(build_board_minutes("T", "", c.instant).date, c.date);
  }
}

}  // namespace

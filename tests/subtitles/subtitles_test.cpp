/*
 * Pins the exact text of timecodes, and the sizes and framing of the same demo cues rendered as
 * SubRip and as WebVTT.
 */
#include "subtitles/subtitles.hpp"

#include <gtest/gtest.h>

namespace {

// Fields are zero-padded: 3,723,004 ms is 3,600,000 + 120,000 + 3,000 + 4, so 01:02:03.004.
TEST(FormatTimecode, SplitsMillisecondsIntoFields) {
  const struct {
    std::uint64_t ms;
    char sep;
    const char* want;
  } cases[] = {
      {0, ',', "00:00:00,000"},
      {4200, ',', "00:00:04,200"},
      {4200, '.', "00:00:04.200"},
      {59'999, ',', "00:00:59,999"},
      {3'600'000, ',', "01:00:00,000"},
      {3'723'004, '.', "01:02:03.004"},
      {86'400'000, ',', "24:00:00,000"},   // hours do not wrap at 24
      {360'000'000, ',', "100:00:00,000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(subtitles::format_timecode(c.ms, c.sep), c.want);
  }
}

TEST(RenderSubtitles, WebVttCarriesTheHeaderAndDotSeparators) {
  const auto cues = subtitles::demo_cues();
  const std::string srt = subtitles::render_subtitles(cues, subtitles::SubtitleFormat::kSubRip);
  const std::string vtt = subtitles::render_subtitles(cues, subtitles::SubtitleFormat::kWebVtt);
  EXPECT_EQ(srt.size(), 268u);
  // The 48 bytes over SubRip are the header line and its blank line; swapping comma for dot keeps
  // the length.
  EXPECT_EQ(vtt.size(), 316u);
  EXPECT_EQ(vtt.rfind("WEBVTT - Quillmere Offline Generated Subtitles\n\n1\n00:00:01.000 --> ", 0),
            0u);
  // The last cue also ends in a blank line.
  EXPECT_EQ(srt.substr(srt.size() - 2), "\n\n");
  EXPECT_EQ(srt.find('\r'), std::string::npos);
}

}  // namespace

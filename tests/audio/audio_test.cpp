#include "audio/audio.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diarizer/wav_test_files.hpp"

namespace {

using wav_test::chunk;
using wav_test::Format;
using wav_test::riff;

struct Read {
  common::Result<audio::RecordingInfo> info;
  std::vector<float> samples;
};

Read read_all(const std::string& bytes) {
  audio::MemorySource source(bytes);
  std::vector<float> samples;
  auto info = audio::read_wav_mono(source, 16000,
                                   [&](std::span<const float> block) -> common::Result<void> {
                                     samples.insert(samples.end(), block.begin(), block.end());
                                     return {};
                                   });
  return {std::move(info), std::move(samples)};
}

TEST(ReadWavMono, MixesChannelsAndBringsEveryDepthToFullScale) {
  const struct {
    const char* name;
    std::string file;
    std::vector<float> want;
  } cases[] = {
      {"16-bit stereo: the mean of left and right",
       wav_test::pcm16_file(16000, 2, {16384, -16384, 16384, 0, -32768, -32768}),
       {0.0F, 0.25F, -1.0F}},
      {"float, three channels",
       wav_test::float_file(16000, 3, {0.3F, 0.6F, 0.9F}),
       {(0.3F + 0.6F + 0.9F) / 3.0F}},
      // The WAV reader leaves 8 bits at 1/128 and 32 bits at 65536 times
      // full scale; here both reach +-1.
      {"8-bit", riff(chunk("fmt ", Format().bits(8).body()) + chunk("data", std::string("\x00\xC0\xFF", 3))),
       {-1.0F, 0.5F, 127.0F / 128.0F}},
      {"32-bit integer",
       riff(chunk("fmt ", Format().bits(32).body()) +
            chunk("data", wav_test::le32(0x80000000U) + wav_test::le32(0x40000000U))),
       {-1.0F, 0.5F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(c.file);
    ASSERT_TRUE(read.info) << read.info.error().message;
    EXPECT_EQ(read.samples, c.want);
  }
}

TEST(ReadWavMono, ReportsTheRecordingAsItWas) {
  const Read read = read_all(wav_test::pcm16_file(44100, 2, std::vector<std::int16_t>(882, 0)));
  ASSERT_TRUE(read.info);
  EXPECT_EQ(read.info->sample_rate, 44100U);
  EXPECT_EQ(read.info->channels, 2U);
  EXPECT_EQ(read.info->frames, 441U);
  EXPECT_EQ(read.samples.size(), 160U);  // 10 ms at 16 kHz
}

TEST(ReadWavMono, RefusesWhatItCannotDecodeFaithfully) {
  const struct {
    const char* name;
    std::string file;
    const char* message;
  } cases[] = {
      {"not a WAV file", "hello, this is text and no audio at all", "Ill-formed WAVE file"},
      {"header cut short", wav_test::pcm16_file(16000, 1, {1, 2, 3}).substr(0, 30),
       "Failed to read enough bytes."},
      {"data chunk cut short",
       riff(chunk("fmt ", Format().body()) + chunk("data", wav_test::int16_samples({1, 2}), 400)),
       "the recording is truncated"},
      {"8-bit samples in 2-byte containers",
       riff(chunk("fmt ", Format().bits(8).block_align(2).body()) + chunk("data", "\x01\x02")),
       "The wave format of the file is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(c.file);
    ASSERT_FALSE(read.info);
    EXPECT_NE(read.info.error().message.find(c.message), std::string::npos)
        << read.info.error().message;
  }
}

}  // namespace

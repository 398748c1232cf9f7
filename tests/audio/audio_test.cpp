/*
 * Checks how WAV bytes become mono float samples, by building small files in memory, decoding them
 * and comparing the result with values worked out by hand. The tests that go through
 * audio::read_wav_mono ask for 16 kHz and gather the blocks it hands to a callback; the 2 GiB test
 * drives audio::WavReader directly and only counts bytes, as keeping them would take too much
 * memory. Two byte sources that report no remaining length play the part of a pipe, where the
 * length declared in the header may be a placeholder.
 */
#include "audio/audio.hpp"

#include <cstdint>
#include <optional>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diarizer/wav_test_files.hpp"

namespace {

using wav_test::chunk;
using wav_test::Format;
using wav_test::riff;

struct Read {
  base::Result<audio::RecordingInfo> info;
  std::vector<float> samples;
};

// Samples arrive in blocks, so the callback appends. Blocks delivered before a failure stay in
// `samples`, so look at `info` first.
Read read_all(const std::string& bytes) {
  audio::MemorySource source(bytes);
  std::vector<float> samples;
  auto info = audio::read_wav_mono(source, 16000,
                                   [&](std::span<const float> block) -> base::Result<void> {
                                     samples.insert(samples.end(), block.begin(), block.end());
                                     return {};
                                   });
  return {std::move(info), std::move(samples)};
}

TEST(ReadWavMono, MixesChannelsAndBringsEveryDepthToFullScale) {
  // Full scale is 1.0: the second stereo frame is (16384 + 0) / 2 = 8192, and 8192 / 32768 = 0.25.
  // 8-bit WAV samples are unsigned around 128, so 0xC0 gives (192 - 128) / 128 = 0.5. The 8-bit
  // data needs its explicit length of 3 because its first byte is a NUL, which would end a plain
  // literal.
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
    // The comparison is exact, which is why the three-channel value is written as the float sum
    // over 3 and not as 0.6.
    EXPECT_EQ(read.samples, c.want);
  }
}

// What a pipe offers: bytes in order and no length.
class PipeSource final : public audio::ByteSource {
 public:
  explicit PipeSource(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::size_t> read(unsigned char* buffer, std::size_t size) override {
    // `at_` never passes the end, so once all is read `n` is 0, which signals the end of the
    // stream.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// sox and ffmpeg writing into a pipe cannot go back to fill in the data
// chunk's length and declare a placeholder: everything the pipe brings is
// the recording. A real length still ends the samples where it says.
TEST(ReadWavMono, APipesPlaceholderLengthReadsToTheEnd) {
  // Six 16-bit values are 12 bytes, or three stereo frames of 4 bytes each.
  const std::string samples = wav_test::int16_samples({1000, 2000, 3000, 4000, 5000, 6000});
  // The data chunk's header is put together by hand so that its declared length can differ from
  // the 12 bytes that follow.
  const auto stereo_with_length = [&](std::uint32_t length) {
    const std::string format = Format().channels(2).body();
    return "RIFF" + wav_test::le32(0xFFFFFFFFU) + "WAVE" + chunk("fmt ", format) + "data" +
           wav_test::le32(length) + samples;
  };
  // Both placeholders must yield all three frames, while 8 declared bytes must stop after 8 / 4 =
  // 2 even though the pipe holds more.
  const struct {
    const char* name;
    std::uint32_t length;
    std::uint64_t frames;
  } cases[] = {
      {"sox's placeholder", 0x7FFFF000U, 3},
      {"ffmpeg's placeholder", 0xFFFFFFFFU, 3},
      {"the true length", 12, 3},
      {"a shorter length", 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeSource source(stereo_with_length(c.length));
    std::vector<float> got;
    const auto info = audio::read_wav_mono(
        source, 16000, [&](std::span<const float> block) -> base::Result<void> {
          got.insert(got.end(), block.begin(), block.end());
          return {};
        });
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->frames, c.frames);
    EXPECT_EQ(got.size(), c.frames);
  }
}

// The placeholder sox writes is a length too, 2 GiB less 4 KiB: a long
// recording piped from sox stopped there (18.6 hours at 16 kHz).
TEST(ReadWavMono, SoxsPlaceholderDoesNotEndAPipeAt2GiB) {
  // A header, then zeros for as long as asked.
  class Zeros final : public audio::ByteSource {
   public:
    Zeros(std::string header, std::uint64_t zeros) : header_(std::move(header)), left_(zeros) {}
    base::Result<std::size_t> read(unsigned char* buffer, std::size_t size) override {
      // The header goes out in reads of its own, never topped up with zeros, so a caller gets a
      // short read where the header ends.
      if (at_ < header_.size()) {
        const std::size_t n = std::min(size, header_.size() - at_);
        std::memcpy(buffer, header_.data() + at_, n);
        at_ += n;
        return n;
      }
      // The minimum is taken in 64 bits, before narrowing, so a count of zeros beyond 32 bits
      // could not be cut down where size_t is smaller.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
      std::memset(buffer, 0, n);
      left_ -= n;
      return n;
    }
    std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

   private:
    std::string header_;
    std::size_t at_ = 0;
    std::uint64_t left_;
  };
  // 8-bit mono at 8 kHz keeps the work small: one byte a sample.
  const std::uint64_t bytes = (std::uint64_t{1} << 31U) + 8000;
  // The data runs 12096 bytes past the declared 0x7FFFF000, so a reader that took the placeholder
  // at its word would come up short. The RIFF size is that length plus the 36 header bytes counted
  // with it.
  Zeros source("RIFF" + wav_test::le32(0x7FFFF024U) + "WAVE" +
                   chunk("fmt ", Format().bits(8).rate(8000).body()) + "data" +
                   wav_test::le32(0x7FFFF000U),
               bytes);
  audio::WavReader reader(source);
  // Switched on before read_header(), since the header holds the length this setting bears on.
  reader.read_placeholder_length_to_end();
  ASSERT_TRUE(reader.read_header());
  std::vector<unsigned char> block(std::size_t{1} << 20U);
  std::uint64_t got = 0;
  // One 1 MiB block is reused throughout, and a read of 0 bytes ends the loop.
  for (std::size_t n; (n = reader.read_data(block.data(), block.size())) != 0;) {
    got += n;
  }
  EXPECT_EQ(got, bytes);
}

// The info describes the source, not the output: 882 values in two channels are 441 frames, 10 ms
// at 44.1 kHz, whereas the samples come out at the rate asked for.
TEST(ReadWavMono, ReportsTheRecordingAsItWas) {
  const Read read = read_all(wav_test::pcm16_file(44100, 2, std::vector<std::int16_t>(882, 0)));
  ASSERT_TRUE(read.info);
  EXPECT_EQ(read.info->sample_rate, 44100U);
  EXPECT_EQ(read.info->channels, 2U);
  EXPECT_EQ(read.info->frames, 441U);
  EXPECT_EQ(read.samples.size(), 160U);  // 10 ms at 16 kHz
}

// Each file breaks one rule: 30 bytes end before a plain 44-byte PCM header does, the data chunk
// declares 400 bytes but holds 4, and an 8-bit mono frame should take 1 byte, not 2. Unlike the
// pipe placeholders, 400 is an ordinary length, so missing data is an error.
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
    // Matched as a substring, so the message may carry more text around it.
    EXPECT_NE(read.info.error().message.find(c.message), std::string::npos)
        << read.info.error().message;
  }
}

}  // namespace

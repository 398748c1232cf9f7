/*
 * Turns WAV bytes into float samples and compares the outcome with expected values, for files on
 * disk and for headers built byte by byte in memory. A read gives either an error, whose whole
 * message is compared, or a result holding the rate, the samples with channels interleaved, and a
 * count of declared samples that were not stored. Inputs come from the test data, from sox, and
 * from small helpers that can write any field or chunk length, wrong ones included. Stored samples
 * and missing ones are checked separately, so a file that is short or has no conversion is
 * accepted yet can be told from a complete one. Results are asserted to be successful before their
 * fields are read.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diarizer/diarizer.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::read_bytes;
using testing_support::ScopedTempDir;
using testing_support::testdata_dir;
using testing_support::write_bytes;
using wav_test::chunk;
using wav_test::extensible_body;
using wav_test::Format;
using wav_test::le16;
using wav_test::le32;
using wav_test::riff;

// The divisors are powers of two, 2^15 and 2^23, so dividing by them changes only the exponent.
// The one rounding in an expected value is that of the integer to float, which is why results can
// be compared bit for bit. 8, 16 and 32-bit integers share the first; only 24-bit samples use the
// second.
constexpr float k16 = 32768.0F;
constexpr float k24 = 8388608.0F;

// Bit-exact comparison, so that -0.0 and NaN payloads count too.
bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A success becomes the text "(accepted)", so a test that expects an error can compare strings
// directly: a file wrongly taken in shows up as a readable mismatch, and the error of a successful
// result is never asked for.
std::string error_of(const base::Result<diarizer::WavSamples>& result) {
  return result ? std::string("(accepted)") : result.error().message;
}

// Expected figures computed apart from this reader: counts, rates and the
// integers from Python's `wave` module (float and extensible files with
// `struct`), cross-checked against the test data's README table.
TEST(ReadWavSamples, AcceptsFilesWrittenByOtherSoftware) {
  const struct {
    const char* file;
    std::uint32_t rate;
    // Counted over all channels, not per channel: the three-channel 24-bit file has 15 values,
    // five for each channel.
    std::size_t stored;
    // Samples the data chunk declares beyond those stored. In the early-eof file 17640 / 4 = 4410
    // are declared and 944 / 4 = 236 are present, which leaves 4174.
    std::uint64_t missing;
    float first;
    float second;
    float last_stored;
  } cases[] = {
      {"pluck-pcm8.wav", 11025, 6614, 0, 2 / k16, -1 / k16, 0 / k16},
      {"pluck-pcm16.wav", 11025, 6614, 0, 558 / k16, -22 / k16, -2 / k16},
      {"pluck-pcm24.wav", 11025, 6614, 0, 142693 / k24, -5219 / k24, 0 / k24},
      {"pluck-pcm32.wav", 11025, 6614, 0, 36529596 / k16, -1335918 / k16,
       0 / k16},
      {"test-8000Hz-le-2ch-1byteu.wav", 8000, 1600, 0, 8 / k16, 8 / k16,
       -62 / k16},
      {"test-8000Hz-le-3ch-5S-24bit.wav", 8000, 15, 0, -1.0F, -8388607 / k24,
       2 / k24},
      {"test-44100Hz-2ch-32bit-float-le.wav", 44100, 882, 0, 0.0F, 0.0F,
       0.5098513960838318F},
      // Extensible PCM with 32 valid bits: the divisor is 32768 here too.
      {"test-44100Hz-le-1ch-4bytes.wav", 44100, 4410, 0, 9538171 / k16,
       211394107 / k16, -212242929 / k16},
      // 17640 data bytes declared, 944 present: 236 samples, the rest 0.0.
      {"test-44100Hz-le-1ch-4bytes-early-eof.wav", 44100, 236, 4174,
       9538171 / k16, 211394107 / k16, 1332177083 / k16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = (testdata_dir() / "wav" / c.file).string();
    const auto wav = diarizer::read_wav_samples(path);
    ASSERT_TRUE(wav) << error_of(wav);
    EXPECT_EQ(wav->sample_rate, c.rate);
    // This has to stop the test on a mismatch, because the lines below index samples 0 and 1 and
    // take the last one, which a shorter vector would not have.
    ASSERT_EQ(wav->samples.size(), c.stored);
    EXPECT_EQ(wav->missing_samples, c.missing);
    EXPECT_TRUE(same_bits(wav->samples[0], c.first)) << wav->samples[0];
    EXPECT_TRUE(same_bits(wav->samples[1], c.second)) << wav->samples[1];
    EXPECT_TRUE(same_bits(wav->samples.back(), c.last_stored))
        << wav->samples.back();

    // The in-memory reader gives the very same result.
    const auto again = diarizer::read_wav_samples_from_memory(read_bytes(path));
    ASSERT_TRUE(again);
    // Vectors of floats compare with ==, which is enough here as both sides come from the same
    // bytes. A file with NaN samples would fail this line even when read correctly, so such a file
    // could not be added to the table as it stands.
    EXPECT_EQ(again->samples, wav->samples);
    EXPECT_EQ(again->missing_samples, wav->missing_samples);
  }
}

// Two's complement reaches one step further down than up, so at 16 and 24 bits the minimum is
// exactly -1.0 while the maximum stays just below 1.0. Nothing is clamped: 32-bit samples go far
// outside that range.
TEST(ReadWavSamples, FullScaleExtremesOfThePluckFiles) {
  const struct {
    const char* file;
    float min;
    // 2147483647 has no exact float and rounds up to 2^31, so the expected maximum of the 32-bit
    // file is 2^31 / 2^15 = 65536.0, the mirror of its minimum.
    float max;
  } cases[] = {
      {"pluck-pcm16.wav", -1.0F, 32767 / k16},
      {"pluck-pcm24.wav", -1.0F, 8388607 / k24},
      {"pluck-pcm32.wav", -65536.0F,
       2147483647 / k16},  // 32 bits keep the 16-bit divisor
      {"pluck-pcm8.wav", -128 / k16, 127 / k16},  // 1/128 of full scale
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto wav =
        diarizer::read_wav_samples((testdata_dir() / "wav" / c.file).string());
    ASSERT_TRUE(wav);
    // These are iterators, and dereferencing them below needs a vector that is not empty; the
    // pluck files hold 6614 samples each.
    const auto [lo, hi] =
        std::minmax_element(wav->samples.begin(), wav->samples.end());
    EXPECT_EQ(*lo, c.min);
    EXPECT_EQ(*hi, c.max);
  }
}

TEST(ReadWavSamples, ValidHeadersWhoseSamplesHaveNoConversionGiveZeros) {
  // Extensible IEEE float with 64-bit samples, and integer PCM in 8-byte
  // containers: accepted, every declared sample 0.0.
  const struct {
    const char* file;
    std::uint32_t rate;
    // The zeros are not stored: the vector stays empty and the whole declared count, over all
    // channels, is reported as missing. A caller that looks only at the vector would take these
    // files for empty ones.
    std::uint64_t count;
  } cases[] = {
      {"test-48000Hz-2ch-64bit-float-le-wavex.wav", 48000, 960},
      {"test-8000Hz-le-3ch-5S-64bit.wav", 8000, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto wav =
        diarizer::read_wav_samples((testdata_dir() / "wav" / c.file).string());
    ASSERT_TRUE(wav) << error_of(wav);
    EXPECT_EQ(wav->sample_rate, c.rate);
    EXPECT_TRUE(wav->samples.empty());
    EXPECT_EQ(wav->missing_samples, c.count);
  }
}

// Running out of bytes is an error only while headers are being read. Once the data chunk has been
// reached, a short file is accepted and its shortfall counted, as the early-eof file without this
// refusal shows.
TEST(ReadWavSamples, RefusesFilesOutsideTheAcceptedFormats) {
  const std::string not_multiple =
      "Ill-formed WAVE file: bits per sample is not a multiple of 8";
  const struct {
    const char* file;
    std::string error;
  } cases[] = {
      {"test-44100Hz-2ch-32bit-float-be.wav",
       "Ill-formed WAVE file: no RIFF tag found"},
      {"test-44100Hz-be-1ch-4bytes.wav",
       "Ill-formed WAVE file: no RIFF tag found"},
      {"test-8000Hz-be-3ch-5S-24bit.wav",
       "Ill-formed WAVE file: no RIFF tag found"},
      {"test-44100Hz-le-1ch-4bytes-early-eof-no-data.wav",
       "Failed to read enough bytes."},
      {"test-44100Hz-le-1ch-4bytes-incomplete-chunk.wav",
       "Failed to read enough bytes."},
      {"test-8000Hz-le-3ch-5S-24bit-inconsistent.wav",
       "Ill-formed WAVE file: sample bits exceeds size of sample"},
      {"test-8000Hz-le-3ch-5S-36bit.wav", not_multiple},
      {"test-8000Hz-le-3ch-5S-45bit.wav", not_multiple},
      {"test-8000Hz-le-3ch-5S-53bit.wav", not_multiple},
      {"test-8000Hz-le-4ch-9S-12bit.wav", not_multiple},
      {"test-8000Hz-le-5ch-9S-5bit.wav", not_multiple},
      {"test-8000Hz-le-1ch-10S-20bit-extra.wav", not_multiple},
      {"test-8000Hz-le-1ch-1byte-ulaw.wav",
       "The wave format of the file is not supported."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(error_of(diarizer::read_wav_samples(
                  (testdata_dir() / "wav" / c.file).string())),
              c.error);
  }
}

// A failing sox is recorded without stopping the test, since googletest's fatal assertions cannot
// be used in a function that returns a value. The caller then goes on with whatever sox printed,
// so it must check the size of the output before reading from it.
std::string run_sox(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sox"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testing_support::run_process(argv);
  if (r.status != 0) {
    ADD_FAILURE() << "sox failed: " << r.err;
  }
  return r.out;
}

// Files written by sox in each layout it produces, compared with sox's own
// decoding. sox hands out integers left-aligned in 32 bits; shifted back down
// they are the stored integers that the one-divisor rule divides.
TEST(ReadWavSamples, AgreesWithSoxInEveryLayout) {
  const struct {
    const char* name;
    // Given to sox after the null input and before the output path, because sox applies format
    // options to the file name that follows them. Placed after the path they would no longer
    // describe the file being written.
    std::vector<std::string> options;
    std::uint16_t tag;  // as written by sox
    // Sets both the raw type asked of sox for the comparison and the shift that brings its
    // integers back to their stored depth.
    int bits;           // 0: floating point
  } cases[] = {
      {"8-bit", {"-c", "1", "-b", "8"}, 1, 8},
      {"16-bit", {"-c", "1", "-b", "16"}, 1, 16},
      {"24-bit", {"-c", "1", "-t", "wavpcm", "-b", "24"}, 1, 24},
      {"24-bit extensible", {"-c", "1", "-b", "24"}, 0xFFFE, 24},
      {"32-bit", {"-c", "1", "-t", "wavpcm", "-b", "32"}, 1, 32},
      {"32-bit extensible", {"-c", "1", "-b", "32"}, 0xFFFE, 32},
      {"float", {"-c", "1", "-e", "floating-point", "-b", "32"}, 3, 0},
      {"stereo 8-bit", {"-c", "2", "-b", "8"}, 1, 8},
      {"stereo 16-bit", {"-c", "2", "-b", "16"}, 1, 16},
      {"stereo 24-bit extensible", {"-c", "2", "-b", "24"}, 0xFFFE, 24},
      {"stereo float", {"-c", "2", "-e", "floating-point", "-b", "32"}, 3, 0},
      {"3 channels 16-bit extensible", {"-c", "3", "-b", "16"}, 0xFFFE, 16},
  };
  // One directory serves every case, and each case overwrites the same sox.wav. That works because
  // a case has finished with the file before the next one starts.
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir.path() / "sox.wav").string();
    // Noise reaches every bit of every depth; 0.7 s of it spans many 8 KiB
    // buffers, with samples cut across buffer boundaries.
    std::vector<std::string> make{"-n", "-r", "8000"};
    make.insert(make.end(), c.options.begin(), c.options.end());
    make.insert(make.end(), {path, "synth", "0.7", "whitenoise"});
    run_sox(make);
    const std::string file = read_bytes(path);
    // Makes sure that bytes 20 and 21 exist before they are read.
    ASSERT_GT(file.size(), 24u);
    // The format tag follows 12 bytes of RIFF header and 8 bytes of chunk header, low byte first:
    // 0xFE then 0xFF gives 0xFFFE. Checking it proves that sox wrote the layout the case is named
    // for; otherwise a plain and an extensible case could quietly test the same thing. It relies
    // on the fmt chunk coming first.
    ASSERT_EQ(static_cast<unsigned char>(file[20]) |
                  (static_cast<unsigned char>(file[21]) << 8),
              c.tag);

    const auto wav = diarizer::read_wav_samples(path);
    ASSERT_TRUE(wav) << error_of(wav);
    EXPECT_EQ(wav->sample_rate, 8000u);
    EXPECT_EQ(wav->missing_samples, 0u);

    // Both raw types have no header and take 4 bytes per sample whatever the depth of the file, so
    // one size check and one stride of 4 serve all cases.
    const std::string decoded =
        run_sox({path, "-t", c.bits == 0 ? "f32" : "s32", "-"});
    // Besides comparing the counts, this keeps the copies below inside the decoded bytes.
    ASSERT_EQ(wav->samples.size() * 4, decoded.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < wav->samples.size(); ++i) {
      float want = 0.0F;
      if (c.bits == 0) {
        std::memcpy(&want, decoded.data() + 4 * i, 4);
      } else {
        std::int32_t left_aligned = 0;
        std::memcpy(&left_aligned, decoded.data() + 4 * i, 4);
        // A 24-bit -1 arrives as 0xFFFFFF00; shifted right by 8 it is -1 again, then divided by
        // 2^23. The value must be signed for the shift to keep its sign. Floating-point cases take
        // the other branch: with bits 0 the shift would be 32, which is undefined for a 32-bit
        // integer.
        want = static_cast<float>(left_aligned >> (32 - c.bits)) /
               (c.bits == 24 ? k24 : k16);
      }
      // The counter moves only when the bits differ, as && skips it otherwise. The first three
      // differences are printed and the rest only counted, so a wrong divisor does not flood the
      // log with thousands of lines.
      if (!same_bits(wav->samples[i], want) && ++mismatches <= 3) {
        ADD_FAILURE() << "sample " << i << ": " << wav->samples[i]
                      << " != " << want;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(ReadWavSamples, ConvertsEachDepthWithItsDivisor) {
  const auto pcm = [](std::uint16_t channels, std::uint16_t bits,
                      const std::string& data) {
    return riff(
        chunk("fmt ",
              Format().channels(channels).rate(8000).bits(bits).body()) +
        chunk("data", data));
  };
  // Here `bits` is the size of the container and `valid` the depth inside it, and the two may
  // differ. `sub` is the sub-format code, 1 for integers and 3 for floating point.
  const auto ext = [](std::uint16_t bits, std::uint16_t valid, std::uint8_t sub,
                      const std::string& data) {
    return riff(chunk("fmt ", extensible_body(Format().rate(8000).bits(bits),
                                              valid, sub)) +
                chunk("data", data));
  };
  const struct {
    const char* name;
    // Byte strings that contain zeros are built with an explicit length. Without it
    // "\x00\xFF\x80\x7F" would end at its first byte and give an empty data chunk.
    std::string file;
    // An 8-bit byte has 128 taken off first: 0x00 gives -128 / 32768 = -0.00390625, and 0x7F gives
    // -1 / 32768. With 24 valid bits in 4 bytes the top byte is ignored, so 0x12FFFFFF is -1 and
    // 0xAB7FFFFF is 8388607. The float 7e-45 is subnormal and would turn to zero if the reader did
    // arithmetic that flushes such values.
    std::vector<float> want;
  } cases[] = {
      {"8-bit is stored unsigned",
       pcm(1, 8, std::string("\x00\xFF\x80\x7F", 4)),
       {-0.00390625F, 127 / k16, 0.0F, -1 / k16}},
      {"16-bit",
       pcm(1, 16, le16(0x8000) + le16(0x7FFF) + le16(0) + le16(0xFFFF)),
       {-1.0F, 32767 / k16, 0.0F, -1 / k16}},
      {"24-bit",
       pcm(1, 24, std::string("\x00\x00\x80\xFF\xFF\x7F\xFF\xFF\xFF", 9)),
       {-1.0F, 8388607 / k24, -1 / k24}},
      {"32-bit keeps the 16-bit divisor",
       pcm(1, 32, le32(65536) + le32(0x80000000)),
       {2.0F, -65536.0F}},
      {"24 valid bits in 4-byte containers use the low three bytes",
       ext(32, 24, 1, le32(0x12FFFFFF) + le32(0x00800000) + le32(0xAB7FFFFF)),
       {-1 / k24, -1.0F, 8388607 / k24}},
      {"valid bits 0 keep the container's depth",
       ext(16, 0, 1, le16(0x4000)),
       {0.5F}},
      {"extensible float",
       ext(32, 32, 3, wav_test::float_samples({-1.5F, 1e-30F})),
       {-1.5F, 1e-30F}},
      {"float values pass unchanged, beyond full scale too",
       wav_test::float_file(8000, 2, {0.25F, -3.0F, -0.0F, 7e-45F}),
       {0.25F, -3.0F, -0.0F, 7e-45F}},
      {"stereo stays interleaved",
       pcm(2, 16, le16(1) + le16(2) + le16(3) + le16(4)),
       {1 / k16, 2 / k16, 3 / k16, 4 / k16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wav = diarizer::read_wav_samples_from_memory(c.file);
    ASSERT_TRUE(wav) << error_of(wav);
    ASSERT_EQ(wav->samples.size(), c.want.size());
    EXPECT_EQ(wav->missing_samples, 0u);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // Compared by bits because == would let 0.0 pass for the -0.0 in the float case.
      EXPECT_TRUE(same_bits(wav->samples[i], c.want[i]))
          << i << ": " << wav->samples[i] << " != " << c.want[i];
    }
  }
}

TEST(ReadWavSamples, LayoutsWithoutAConversionGiveZeroForEverySample) {
  // 24 bytes divide evenly by containers of 2, 3, 4 and 8 bytes, so no case is refused for its
  // data length.
  const auto data = std::string(24, '\x55');
  const struct {
    const char* name;
    std::string format;
    // The data length over the container size, not over the valid bits: 24 / 2 = 12, 24 / 3 = 8,
    // 24 / 4 = 6 and 24 / 8 = 3.
    std::uint64_t count;
  } cases[] = {
      {"8 bits in 2-byte containers",
       Format().rate(8000).bits(8).block_align(2).body(), 12},
      {"20 valid bits in 3-byte containers",
       extensible_body(Format().rate(8000).bits(24), 20, 1), 8},
      {"16 valid bits in 4-byte containers",
       extensible_body(Format().rate(8000).bits(32), 16, 1), 6},
      {"64-bit extensible float",
       extensible_body(Format().rate(8000).bits(64), 64, 3), 3},
      {"64-bit integers", Format().rate(8000).bits(64).body(), 3},
      {"24-bit extensible float",
       extensible_body(Format().rate(8000).bits(32), 24, 3), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wav = diarizer::read_wav_samples_from_memory(
        riff(chunk("fmt ", c.format) + chunk("data", data)));
    ASSERT_TRUE(wav) << error_of(wav);
    EXPECT_TRUE(wav->samples.empty());
    EXPECT_EQ(wav->missing_samples, c.count);
  }
}

// Several headers break two rules at once, and the message expected fixes which check comes first:
// zero channels before zero bits, sample size before the multiple of 8, the byte rate before both
// the multiple of 8 and the format tag, and the float extension before the depth. Reordering the
// reader's checks changes these messages even if every file is still refused.
TEST(ReadWavSamples, ReportsEachMalformedHeader) {
  const std::string fmt = chunk("fmt ", Format().body());
  const std::string data = chunk("data", std::string(4, '\0'));
  const auto with_format = [&](const Format& f) {
    return riff(chunk("fmt ", f.body()) + data);
  };
  // Takes the raw body so that the fmt chunk can have other lengths than 16: two more bytes make
  // 18, four make 20, and an extension size with 22 bytes after it makes 40.
  const auto with_fmt_body = [&](const std::string& body) {
    return riff(chunk("fmt ", body) + data);
  };
  const std::string short_read = "Failed to read enough bytes.";
  const std::string unsupported =
      "The wave format of the file is not supported.";
  const std::string ill = "Ill-formed WAVE file: ";
  const struct {
    const char* name;
    // A third argument to chunk() is the length written in its header, whatever the body holds:
    // chunk("fmt ", "abcdefgh", 16) declares 16 bytes and brings 8. This is how chunks cut short
    // are made.
    std::string file;
    // In the overflow case 65528 × 65600 = 4298636800, which is 3669504 once cut to 32 bits. The
    // header carries that smaller number, so a product computed in 32 bits would match it and let
    // the file through.
    std::string error;
  } cases[] = {
      {"empty file", "", short_read},
      {"cut inside the RIFF tag", "RIF", short_read},
      {"big-endian container", "RIFX" + le32(4) + "WAVE",
       ill + "no RIFF tag found"},
      {"cut inside the RIFF length", "RIFF\x04", short_read},
      {"not WAVE", "RIFF" + le32(4) + "AVI ", ill + "no WAVE tag found"},
      {"no chunk at all", riff(""), short_read},
      {"cut inside a chunk header", riff(fmt + "dat"), short_read},
      {"data before fmt", riff(data + fmt), ill + "missing fmt chunk"},
      {"data after another chunk but no fmt",
       riff(chunk("LIST", "abcd") + data), ill + "missing fmt chunk"},
      {"fmt shorter than 16",
       riff(chunk("fmt ", Format().body().substr(0, 14)) + data),
       ill + "invalid fmt chunk size"},
      {"fmt cut by the end of the file", riff(chunk("fmt ", "abcdefgh", 16)),
       short_read},
      {"zero channels", with_format(Format().channels(0).block_align(2)),
       ill + "file contains zero channels"},
      {"zero channels and zero bits", with_format(Format().channels(0).bits(0)),
       ill + "file contains zero channels"},
      {"24 bits in 2 bytes", with_format(Format().bits(24).block_align(2)),
       ill + "sample bits exceeds size of sample"},
      {"20 bits in 2 bytes, not a multiple of 8 either",
       with_format(Format().bits(20).block_align(2)),
       ill + "sample bits exceeds size of sample"},
      {"more than 8191 bytes per sample",
       with_format(Format().rate(100).bits(8).block_align(8192)),
       ill + "sample bits exceeds size of sample"},
      {"block align below the channel count",
       with_format(Format().channels(2).bits(8).block_align(1)),
       ill + "sample bits exceeds size of sample"},
      {"byte rate off by one", with_format(Format().byte_rate(32001)),
       ill + "inconsistent fmt chunk"},
      // 65528 × 65600 overflows 32 bits; its truncation must not pass.
      {"byte rate equal to the overflowed product",
       with_format(
           Format()
               .channels(8)
               .rate(65600)
               .bits(8)
               .block_align(65528)
               .byte_rate(static_cast<std::uint32_t>(65528ULL * 65600ULL))),
       ill + "inconsistent fmt chunk"},
      {"inconsistent and 12 bits", with_format(Format().bits(12).byte_rate(1)),
       ill + "inconsistent fmt chunk"},
      {"12 bits", with_format(Format().bits(12)),
       ill + "bits per sample is not a multiple of 8"},
      {"0 bits", with_format(Format().bits(0).block_align(2)),
       ill + "bits per sample is 0"},
      {"inconsistent beats an unknown tag",
       with_format(Format().tag(7).byte_rate(1)),
       ill + "inconsistent fmt chunk"},
      {"mu-law", with_format(Format().tag(7).bits(8)), unsupported},
      {"PCM fmt of 20 bytes",
       with_fmt_body(Format().body() + le16(2) + le16(0)),
       ill + "unexpected fmt chunk size"},
      {"PCM with extension and 32 bits",
       with_fmt_body(Format().bits(32).body() + le16(0)),
       ill + "bits per sample is not 8 or 16"},
      {"PCM fmt of 40 bytes and 32 bits",
       with_fmt_body(Format().bits(32).body() + le16(22) +
                     std::string(22, '\0')),
       ill + "bits per sample is not 8 or 16"},
      {"float fmt of 40 bytes",
       with_fmt_body(Format().tag(3).bits(32).body() + le16(22) +
                     std::string(22, '\0')),
       ill + "unexpected fmt chunk size"},
      {"float with a non-zero extension",
       with_fmt_body(Format().tag(3).bits(32).body() + le16(2)),
       ill + "unexpected WAVEFORMATEX size"},
      {"float extension checked before the depth",
       with_fmt_body(Format().tag(3).bits(64).body() + le16(2)),
       ill + "unexpected WAVEFORMATEX size"},
      {"64-bit float", with_format(Format().tag(3).bits(64)),
       ill + "bits per sample is not 32"},
      {"16-bit float", with_format(Format().tag(3).bits(16)),
       ill + "bits per sample is not 32"},
      {"extensible fmt of 18 bytes",
       with_fmt_body(Format().tag(0xFFFE).body() + le16(0)),
       ill + "unexpected fmt chunk size"},
      {"extensible with extension size 20",
       with_fmt_body(extensible_body(Format(), 16, 1, 20)),
       ill + "unexpected WAVEFORMATEXTENSIBLE size"},
      {"extensible ADPCM", with_fmt_body(extensible_body(Format(), 16, 2)),
       unsupported},
      {"extensible cut inside the sub-format",
       riff(chunk("fmt ", extensible_body(Format(), 16, 1).substr(0, 30), 40)),
       short_read},
      {"data length not a multiple of the sample size",
       riff(fmt + chunk("data", std::string(3, '\0'))),
       ill + "data chunk length is not a multiple of sample size"},
      {"odd sample count in a stereo file",
       riff(chunk("fmt ", Format().channels(2).body()) +
            chunk("data", std::string(2, '\0'))),
       ill + "invalid data chunk length"},
      {"sample rate 0", with_format(Format().rate(0)),
       ill + "sample rate is 0"},
      {"skipped chunk longer than the file",
       riff(chunk("LIST", "abc", 100) + fmt + data), short_read},
      {"fact chunk cut short", riff(fmt + chunk("fact", "ab", 4)), short_read},
      {"a later bad fmt still counts",
       riff(fmt + chunk("fmt ", Format().channels(0).body()) + data),
       ill + "file contains zero channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(diarizer::read_wav_samples_from_memory(c.file)),
              c.error);
  }
}

// The cases all carry the same three samples at 8000 Hz, so a chunk skipped by the wrong distance
// shows up as an error or as different values.
TEST(ReadWavSamples, ChunkRules) {
  const std::string fmt = chunk("fmt ", Format().rate(8000).body());
  const std::string samples = wav_test::int16_samples({100, -200, 300});
  const std::vector<float> want = {100 / k16, -200 / k16, 300 / k16};
  const struct {
    const char* name;
    // The fact chunk declares 40 bytes but only its 4-byte count is there, with the data header
    // right behind it. The reader must therefore take 4 bytes and go on, as skipping by the
    // declared length would jump past the data.
    std::string file;
  } cases[] = {
      // A reader that skipped a pad byte would land inside the next header.
      {"odd-length chunk skipped without a pad byte",
       riff(chunk("LIST", "abc") + fmt + chunk("data", samples))},
      {"fact chunk longer than its count",
       riff(fmt + chunk("fact", le32(3), 40) + chunk("data", samples))},
      {"chunk larger than the read buffer",
       riff(chunk("junk", std::string(20000, 'j')) + fmt +
            chunk("data", samples))},
      {"a later fmt replaces an earlier one",
       riff(chunk("fmt ",
                  Format().tag(3).channels(2).rate(44100).bits(32).body()) +
            fmt + chunk("data", samples))},
      {"PCM fmt of 18 bytes",
       riff(chunk("fmt ", Format().rate(8000).body() + le16(0)) +
            chunk("data", samples))},
      {"PCM fmt of 40 bytes",
       riff(chunk("fmt ", Format().rate(8000).body() + le16(22) +
                              std::string(22, 'x')) +
            chunk("data", samples))},
      {"extensible fmt longer than 40 bytes",
       riff(
           chunk("fmt ", extensible_body(Format().rate(8000), 16, 1) + "tail") +
           chunk("data", samples))},
      {"float fmt of 18 bytes replaced by PCM",
       riff(
           chunk("fmt ", Format().tag(3).rate(8000).bits(32).body() + le16(0)) +
           fmt + chunk("data", samples))},
      {"nothing after the data chunk is read",
       riff(fmt + chunk("data", samples) + "\x01\x02garbage" +
            chunk("fmt ", "x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wav = diarizer::read_wav_samples_from_memory(c.file);
    ASSERT_TRUE(wav) << error_of(wav);
    // Tells which fmt chunk was used: in the replacement case the earlier one says 44100 Hz, and
    // keeping its rate would fail here.
    EXPECT_EQ(wav->sample_rate, 8000u);
    EXPECT_EQ(wav->samples, want);
    EXPECT_EQ(wav->missing_samples, 0u);
  }
}

TEST(ReadWavSamples, ShortDataChunks) {
  const std::string fmt = chunk("fmt ", Format().rate(8000).body());
  const struct {
    const char* name;
    std::string file;
    std::vector<float> stored;
    // The declared length over 2 bytes per sample, less what was stored. 20 declared bytes are 10
    // samples; 7 bytes are present, giving 3 samples and one byte left over, so 7 are missing.
    // With 8 bytes declared and none present, all 4 are.
    std::uint64_t missing;
  } cases[] = {
      {"zero-length data", riff(fmt + chunk("data", "")), {}, 0},
      {"data chunk with no bytes present",
       riff(fmt + chunk("data", "", 8)),
       {},
       4},
      // Three whole samples and half of a fourth: the half is missing too.
      {"data longer than the file",
       riff(fmt +
            chunk("data", wav_test::int16_samples({1, 2, 3}) + "\x05", 20)),
       {1 / k16, 2 / k16, 3 / k16},
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wav = diarizer::read_wav_samples_from_memory(c.file);
    ASSERT_TRUE(wav) << error_of(wav);
    EXPECT_EQ(wav->samples, c.stored);
    EXPECT_EQ(wav->missing_samples, c.missing);
  }
}

// A small file whose data chunk claims almost 4 GiB must not make the reader
// reserve or fill memory for samples the file cannot hold.
TEST(ReadWavSamples, HugeDeclaredDataCostsNoMemory) {
  // 8-bit samples are used because 0xFFFFFFFF is odd, and with 2-byte samples it would be refused
  // as no multiple of the sample size.
  const std::string file =
      riff(chunk("fmt ", Format().rate(8000).bits(8).body()) +
           chunk("data", std::string("\x80\x81", 2), 0xFFFFFFFF));
  ScopedTempDir dir;
  write_bytes(dir.path() / "huge.wav", file);
  for (const auto& wav :
       {diarizer::read_wav_samples_from_memory(file),
        diarizer::read_wav_samples((dir.path() / "huge.wav").string())}) {
    ASSERT_TRUE(wav) << error_of(wav);
    EXPECT_EQ(wav->samples, (std::vector<float>{0.0F, 1 / k16}));
    // The size would be 2 even after a huge reservation; only the capacity shows what was set
    // aside.
    EXPECT_LE(wav->samples.capacity(), 2u);
    EXPECT_EQ(wav->missing_samples, 0xFFFFFFFFULL - 2);
  }
}

// Through a pipe the reader cannot know how much data follows: it must not
// reserve for the declared length either, yet still take every sample sent.
TEST(ReadWavSamples, PipeWithAHugeDeclaredLength) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in the file system (mkfifo)";
#else
  ScopedTempDir dir;
  const auto fifo = dir.path() / "pipe.wav";
  // The pipe has to exist before the writer thread starts, so that both ends open the same pipe.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // More samples than the reader reserves up front, so the vector must grow.
  const std::size_t sent = 3'000'000;
  std::vector<std::int16_t> values(sent);
  for (std::size_t i = 0; i < sent; ++i) {
    // The values run from 0 to 999 over and over. Index 2999999 holds 999, so the check of the
    // last sample below also shows that the stream did not slip or end early.
    values[i] = static_cast<std::int16_t>(i % 1000);
  }
  // The declared length is even, as 16-bit samples need, and stands for 0xFFFFFFFE / 2 =
  // 0x7FFFFFFF samples, while only 6000000 bytes of data follow.
  const std::string file =
      riff(chunk("fmt ", Format().rate(8000).body()) +
           chunk("data", wav_test::int16_samples(values), 0xFFFFFFFE));
  // Opening a pipe waits for the other end, and the pipe buffers far less than this file, so
  // writing and reading in one thread would hang. The thread uses `fifo` and `file` by reference;
  // both outlive it because of the join.
  std::thread writer([&] { write_bytes(fifo, file); });
  const auto wav = diarizer::read_wav_samples(fifo.string());
  // Must come before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that has not been joined ends the whole program.
  writer.join();
  ASSERT_TRUE(wav) << error_of(wav);
  ASSERT_EQ(wav->samples.size(), sent);
  EXPECT_EQ(wav->samples[sent - 1], 999 / k16);
  // A vector that doubles as it grows stays below twice its size, so this allows normal growth but
  // not a reservation for the two thousand million samples declared.
  EXPECT_LT(wav->samples.capacity(), 2 * sent);
  EXPECT_EQ(wav->missing_samples, 0x7FFFFFFFULL - sent);
#endif
}

// The number in each message is the system's error code, 2 for a missing file and 21 for a
// directory on Linux. An empty path counts as a missing file. Linux lets a directory be opened for
// reading and refuses only the read itself, so a successful open alone does not make a path
// acceptable.
TEST(ReadWavSamples, OpenFailuresCarryTheSystemText) {
  ScopedTempDir dir;
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {(dir.path() / "absent.wav").string(),
       "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(diarizer::read_wav_samples(c.path)), c.error);
  }
}

}  // namespace

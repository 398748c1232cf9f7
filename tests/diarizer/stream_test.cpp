// The streaming clustering against the whole-sequence functions: both must
// give the same turns, bit for bit, and the same errors, however the work is
// split.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/input_file.hpp"
#include "diarizer/diarizer.hpp"
#include "diarizer/wav_test_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using diarizer::SpeakerTurn;
using diarizer::StreamOptions;
using testing_support::ScopedTempDir;
using testing_support::testdata_dir;
using testing_support::write_bytes;
using wav_test::chunk;
using wav_test::Format;
using wav_test::le16;
using wav_test::le32;

// Turns as text, floats by their bits.
std::string described(const std::vector<SpeakerTurn>& turns) {
  std::string out;
  for (const SpeakerTurn& t : turns) {
    std::uint32_t pitch = 0;
    std::uint32_t rms = 0;
    std::memcpy(&pitch, &t.pitch_hz, 4);
    std::memcpy(&rms, &t.rms, 4);
    out += t.speaker + " " + std::to_string(t.start_ms) + " " +
           std::to_string(t.end_ms) + " " + std::to_string(pitch) + " " +
           std::to_string(rms) + "\n";
  }
  return out;
}

std::string described(const base::Result<std::vector<SpeakerTurn>>& turns) {
  return turns ? described(*turns) : "error: " + turns.error().message;
}

// What the mode printed before it streamed: the whole file read, then
// clustered, or the reader's error.
std::string whole_path(std::string_view file) {
  const auto wav = diarizer::read_wav_samples_from_memory(file);
  if (!wav) {
    return "error: " + wav.error().message;
  }
  return described(diarizer::diarize(*wav));
}

// Ways to split the work, from the program's defaults down to units of a
// single window and windows measured piece by piece.
struct Split {
  const char* name;
  StreamOptions options;
};
const Split kSplits[] = {
    {"defaults", {}},
    {"one thread", {.threads = 1}},
    {"three threads, small units", {.threads = 3, .batch_bytes = 1, .max_batch_bytes = 1 << 16}},
    {"two threads, one window per unit",
     {.threads = 2, .batch_bytes = 1, .max_batch_bytes = 1}},
    {"pieces of 1 byte", {.threads = 2, .batch_bytes = 1, .max_batch_bytes = 0}},
    {"pieces of 1000 bytes",
     {.threads = 1, .batch_bytes = 1000, .max_batch_bytes = 0}},
    {"read in order", {.positional_reads = false}},
    {"read in order, one thread", {.threads = 1, .positional_reads = false}},
    {"read in order, three threads, small units",
     {.threads = 3, .batch_bytes = 1, .max_batch_bytes = 1 << 16, .positional_reads = false}},
};

void expect_paths_agree(const std::string& file) {
  const std::string want = whole_path(file);
  for (const Split& split : kSplits) {
    SCOPED_TRACE(split.name);
    EXPECT_EQ(described(diarizer::diarize_wav_from_memory(file, split.options)),
              want);
  }
}

TEST(DiarizeWav, AgreesWithTheWholeFileOnEveryTestRecording) {
  for (const auto& entry :
       std::filesystem::directory_iterator(testdata_dir() / "wav")) {
    SCOPED_TRACE(entry.path().filename().string());
    expect_paths_agree(testing_support::read_bytes(entry.path()));
  }
}

// Seeded random files: every layout, chunks in odd orders and lengths, data
// cut short (inside a sample, inside a window, on a window boundary), and now
// and then a broken header, whose error must be the same too.
class RandomWav {
 public:
  explicit RandomWav(std::uint32_t seed) : random_(seed) {}

  std::string make() {
    const std::uint16_t channels = pick(1, 3);
    // Low rates give many windows per file; some windows are then longer
    // than the smaller units of kSplits, some shorter.
    const std::uint32_t rate = pick(1, 4) == 1 ? pick(1, 40) : pick(200, 3000);
    std::string format_chunk;
    std::uint16_t size = 2;
    int kind = pick(0, 7);
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // integer PCM, 16-, 18- or 40-byte chunk
        size = static_cast<std::uint16_t>(pick(1, 4));
        const std::uint16_t bits = size == 4 && pick(0, 1) ? 24 : 8 * size;
        std::string body =
            Format().channels(channels).rate(rate).bits(bits).block_align(
                static_cast<std::uint16_t>(size * channels)).body();
        if (kind == 1) {
          body += le16(0);
        } else if (kind == 2) {
          body += le16(22) + std::string(22, '\x07');
        }
        format_chunk = chunk("fmt ", body);
        break;
      }
      case 3:  // float
        size = 4;
        format_chunk = chunk(
            "fmt ", Format().tag(3).channels(channels).rate(rate).bits(32).body());
        break;
      case 4:
      case 5: {  // extensible: float, or 24 valid bits in 4 bytes
        size = 4;
        const bool floating = kind == 4;
        format_chunk =
            chunk("fmt ", wav_test::extensible_body(
                              Format().channels(channels).rate(rate).bits(32),
                              floating ? 0 : 24, floating ? 3 : 1));
        break;
      }
      case 6:  // a layout without a conversion: 8 bits in 2 bytes
        size = 2;
        format_chunk = chunk("fmt ", Format().channels(channels).rate(rate).bits(8)
                                         .block_align(static_cast<std::uint16_t>(2 * channels))
                                         .body());
        break;
      default:  // 32-bit float samples in 8-byte containers: no conversion
        size = 8;
        format_chunk = chunk("fmt ", wav_test::extensible_body(
                                         Format().channels(channels).rate(rate).bits(64),
                                         32, 3));
        break;
    }

    const std::uint64_t frames = pick(0, 5) == 0 ? pick(0, 3) : pick(0, 60000);
    const std::uint64_t samples = frames * channels;
    std::string data = sample_bytes(samples, size, kind == 3 || kind == 4);
    auto declared = static_cast<std::uint32_t>(data.size());
    switch (pick(0, 4)) {
      case 0:  // the file ends inside a sample, or anywhere
        data.resize(pick(0, static_cast<std::uint32_t>(data.size())));
        break;
      case 1:  // declares far more than it holds
        declared = static_cast<std::uint32_t>(
            (0xFFFFFFF0U / (size * channels)) * size * channels);
        break;
      default:
        break;
    }

    std::string chunks;
    if (pick(0, 2) == 0) {
      chunks += chunk("junk", std::string(pick(0, 9), 'j'));  // odd lengths too
    }
    chunks += format_chunk;
    if (pick(0, 3) == 0) {
      chunks += chunk("fact", le32(static_cast<std::uint32_t>(frames)), 4);
    }
    if (pick(0, 3) == 0) {
      chunks += chunk("LIST", std::string(pick(1, 33), 'l'));
    }
    std::string file = wav_test::riff(chunks + "data" + le32(declared) + data);
    if (pick(0, 9) == 0) {
      // A damaged header: one byte of it changed at random.
      const std::size_t header = file.size() - data.size();
      file[pick(0, static_cast<std::uint32_t>(header - 1))] =
          static_cast<char>(pick(0, 255));
    }
    return file;
  }

 private:
  std::uint32_t pick(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random_);
  }

  // Runs of one sign whose lengths change now and then, so that the pitch
  // jumps and turns appear; random magnitudes, so every level shows its
  // order of addition; now and then a zero.
  std::string sample_bytes(std::uint64_t count, std::uint16_t size,
                           bool floating) {
    std::string out;
    out.reserve(count * size);
    std::uint32_t run = pick(1, 40);
    bool negative = false;
    std::uint32_t left = run;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (left-- == 0) {
        negative = !negative;
        if (pick(0, 8) == 0) {
          run = pick(1, 40);
        }
        left = run - 1;
      }
      const std::uint32_t noise = pick(0, 0xFFFFFFFF);
      if (floating) {
        float v = pick(0, 50) == 0 ? 0.0F : static_cast<float>(noise) * 0x1p-32F;
        if (negative) {
          v = -v;
        }
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        out += le32(bits);
        continue;
      }
      // Half the range of a sample of up to 4 bytes; wider samples have no
      // conversion, so their bytes need only be there.
      const unsigned bits = std::min(8U * size, 32U);
      const std::uint32_t magnitude = noise >> (33 - bits);
      std::uint32_t value = negative ? ~magnitude : magnitude;
      if (size == 1) {
        value ^= 0x80;  // 8-bit samples are stored unsigned
      }
      for (std::uint16_t b = 0; b < size; ++b) {
        out += static_cast<char>((value >> (8 * (b % 4))) & 0xFF);
      }
    }
    return out;
  }

  std::mt19937 random_;
};

TEST(DiarizeWav, AgreesWithTheWholeFileOnRandomFiles) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    expect_paths_agree(RandomWav(seed).make());
  }
}

// Integer samples are measured in vector lanes on their integers: the
// extremes of every depth, windows just around the lanes' block of 256
// samples and every remainder by four, must still give the float sums.
TEST(DiarizeWav, AgreesOnTheExtremesOfEveryIntegerDepth) {
  const struct {
    const char* name;
    std::uint16_t size;
    std::int64_t low;
    std::int64_t high;
    bool in_32 = false;  // 24 valid bits in a 4-byte container
  } depths[] = {
      {"8-bit", 1, -128, 127},
      {"16-bit", 2, -32768, 32767},
      {"24-bit", 3, -8388608, 8388607},
      {"24 bits in 32", 4, -8388608, 8388607, true},
      {"32-bit", 4, -2147483648LL, 2147483647},
  };
  // Windows of 255, 256, 258 and 259 samples, and of 3.
  const std::uint32_t rates[] = {170, 171, 172, 173, 2};
  for (const auto& depth : depths) {
    const std::int64_t positive[] = {depth.high, 0, 1, depth.high - 1};
    const std::int64_t negative[] = {depth.low, -1, depth.low + 1};
    for (const std::uint32_t rate : rates) {
      SCOPED_TRACE(std::string(depth.name) + " at " + std::to_string(rate) + " Hz");
      const Format format = Format().rate(rate).bits(
          static_cast<std::uint16_t>(depth.in_32 ? 32 : 8 * depth.size));
      const std::string format_body =
          depth.in_32 ? wav_test::extensible_body(format, 24, 1) : format.body();
      // Twenty windows: lanes of eight and some left over. The sign runs
      // change length from window to window, so that the pitch jumps and
      // the levels of the change windows are printed.
      const auto window = static_cast<std::uint64_t>(1.5F * static_cast<float>(rate));
      std::string data;
      for (std::uint64_t i = 0; i < 20 * window; ++i) {
        const std::uint64_t run = 1 + i / window % 4;
        std::int64_t value = i / run % 2 == 0 ? positive[i % std::size(positive)]
                                               : negative[i % std::size(negative)];
        if (depth.size == 1) {
          value += 128;  // 8-bit samples are stored unsigned
        }
        const auto bits = static_cast<std::uint32_t>(value);
        for (std::uint16_t b = 0; b < depth.size; ++b) {
          // A container's unused top byte must be ignored.
          data += static_cast<char>(depth.in_32 && b == 3 ? 0x5A : (bits >> (8 * b)) & 0xFF);
        }
      }
      expect_paths_agree(
          wav_test::riff(chunk("fmt ", format_body) + chunk("data", data)));
    }
  }
}

// The mode writes each turn as it comes: a file whose header fails hands
// none over, and the count returned is that of the turns handed over.
TEST(StreamTurns, HandsOverEachTurnOnceAndNoneBeforeAGoodHeader) {
  std::vector<std::string> files = {
      "not a wave file",
      wav_test::riff(chunk("fmt ", Format().rate(0).body()) + chunk("data", "")),
      wav_test::riff(chunk("fmt ", Format().body()) + chunk("data", "")),
  };
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    files.push_back(RandomWav(seed).make());
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file.size());
    std::vector<SpeakerTurn> handed;
    const auto count = diarizer::stream_turns_from_memory(
        file, [&handed](SpeakerTurn turn) { handed.push_back(std::move(turn)); });
    if (!count) {
      EXPECT_TRUE(handed.empty());
      EXPECT_EQ("error: " + count.error().message, whole_path(file));
      continue;
    }
    EXPECT_EQ(*count, handed.size());
    EXPECT_EQ(described(handed), whole_path(file));
  }
}

// Files and pipes, whose length the reader does not know, give what memory
// gives; "-" is the mode's business, standard input is one more descriptor.
TEST(DiarizeWav, ReadsFilesAndPipes) {
  ScopedTempDir dir;
  const std::string file = RandomWav(7).make();
  const std::string want = whole_path(file);
  write_bytes(dir.path() / "random.wav", file);
  {
    auto input = common::InputFile::open((dir.path() / "random.wav").string());
    ASSERT_TRUE(input);
    EXPECT_EQ(described(diarizer::diarize_wav(*input)), want);
  }
#ifndef _WIN32
  // Windows has no named pipes in the file system (mkfifo).
  const auto fifo = dir.path() / "pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { write_bytes(fifo, file); });
  auto input = common::InputFile::open(fifo.string());
  ASSERT_TRUE(input);
  EXPECT_EQ(described(diarizer::diarize_wav(*input, {.batch_bytes = 4096})),
            want);
  writer.join();
#endif
}

// Files read at offsets by several threads give what reading in order gives,
// for data that ends on, just before and just after the boundaries of the
// units of work and of the windows, inside a sample, and short of what the
// header declares.
TEST(DiarizeWav, ReadsFilesAtOffsetsAsInOrder) {
  // 16-bit mono at 1000 Hz: windows of 1500 samples (3000 bytes), units of
  // eight windows (24000 bytes) with these options.
  const Split splits[] = {
      {"offsets, one thread", {.threads = 1, .batch_bytes = 24000}},
      {"offsets, two threads", {.threads = 2, .batch_bytes = 24000}},
      {"offsets, three threads", {.threads = 3, .batch_bytes = 24000}},
      {"in order", {.threads = 2, .batch_bytes = 24000, .positional_reads = false}},
  };
  const long long unit = 24000;
  const long long ends[] = {0,        2,        2999,     3000,         3001,
                            unit - 2, unit - 1, unit,     unit + 1,     unit + 2,
                            2 * unit, 2 * unit + 3000,    3 * unit - 2, 3 * unit + 1};
  ScopedTempDir dir;
  std::mt19937 random(11);
  std::string samples;
  for (long long i = 0; i < 3 * unit + 2; i += 2) {
    // Sign runs whose length changes every 700 samples: turns everywhere.
    const bool negative = (i / 2) / (3 + (i / 1400) % 5) % 2 != 0;
    const auto magnitude = static_cast<std::uint16_t>(random() % 30000);
    samples += le16(static_cast<std::uint16_t>(negative ? -magnitude : magnitude));
  }
  for (const long long end : ends) {
    for (const bool declares_more : {false, true}) {
      const std::string data = samples.substr(0, static_cast<std::size_t>(end));
      const auto declared =
          static_cast<std::uint32_t>(declares_more ? 3 * unit + 6000 : end - end % 2);
      const std::string file = wav_test::riff(
          chunk("fmt ", Format().rate(1000).body()) + "data" + le32(declared) + data);
      const std::string want = whole_path(file);
      const auto path = dir.path() / "cut.wav";
      write_bytes(path, file);
      for (const Split& split : splits) {
        SCOPED_TRACE(std::string(split.name) + ", data of " + std::to_string(end) +
                     " bytes" + (declares_more ? ", declared longer" : ""));
        auto input = common::InputFile::open(path.string());
        ASSERT_TRUE(input);
        EXPECT_EQ(described(diarizer::diarize_wav(*input, split.options)), want);
      }
    }
  }
}

// A file that shrinks while it is read (another program truncates it) ends
// where it was cut, as a file that was that short all along: nothing past the
// end is touched, so there is nothing to fault on.
TEST(DiarizeWav, AFileCutWhileReadEndsWhereItWasCut) {
  ScopedTempDir dir;
  const auto path = dir.path() / "shrinking.wav";
  std::string samples;
  for (std::uint32_t i = 0; i < 60000; ++i) {
    const bool negative = i / (2 + i / 9000) % 2 != 0;
    samples += le16(static_cast<std::uint16_t>(negative ? -1000 - i % 7 : 1000 + i % 5));
  }
  const std::string file =
      wav_test::riff(chunk("fmt ", Format().rate(1000).body()) + chunk("data", samples));
  for (const bool positional : {true, false}) {
    SCOPED_TRACE(positional ? "read at offsets" : "read in order");
    write_bytes(path, file);
    auto input = common::InputFile::open(path.string());
    ASSERT_TRUE(input);
    // Once 40000 bytes have been clustered or read, the file is cut to 70001
    // bytes (inside a sample), or to what has been read already if more.
    std::uint64_t cut = 0;
    const auto on_read = [&](std::uint64_t read, std::uint64_t) {
      if (cut == 0 && read >= 40000) {
        cut = std::max<std::uint64_t>(read, 70001);
        std::filesystem::resize_file(path, cut);
      }
    };
    const auto turns = diarizer::diarize_wav(
        *input, {.threads = 1, .batch_bytes = 24000, .positional_reads = positional},
        on_read);
    ASSERT_NE(cut, 0U);
    ASSERT_LT(cut, file.size());
    EXPECT_EQ(described(turns), whole_path(file.substr(0, cut)));
  }
}

// Standard input redirected from a file starts wherever its read position
// stands; reads at offsets count from there.
TEST(DiarizeWav, ReadsAFileFromItsReadPosition) {
  ScopedTempDir dir;
  const std::string file = RandomWav(23).make();
  write_bytes(dir.path() / "after.wav", "skipped" + file);
  auto input = common::InputFile::open((dir.path() / "after.wav").string());
  ASSERT_TRUE(input);
  char skipped[7];
  ASSERT_EQ(*input->read_full(skipped, sizeof skipped), sizeof skipped);
  EXPECT_EQ(described(diarizer::diarize_wav(*input, {.threads = 2, .batch_bytes = 1})),
            whole_path(file));
}

}  // namespace

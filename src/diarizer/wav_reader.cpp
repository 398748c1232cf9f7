#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "common/input_file.hpp"
#include "common/platform.hpp"
#include "diarizer/diarizer.hpp"

namespace diarizer {
namespace {

constexpr std::size_t kBufferSize = 8192;
// Samples reserved up front when the source cannot tell its length.
constexpr std::uint64_t kUnknownSizeReserve = std::uint64_t{1} << 20;

constexpr std::string_view kShortRead = "Failed to read enough bytes.";
constexpr std::string_view kUnsupported =
    "The wave format of the file is not supported.";

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT as stored in a file: the first
// three fields little-endian, the rest as bytes.
constexpr std::array<unsigned char, 16> kSubFormatPcm = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::array<unsigned char, 16> kSubFormatFloat = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

common::Error ill_formed(std::string_view detail) {
  return common::Error("Ill-formed WAVE file: " + std::string(detail));
}

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where the reader's bytes come from: the opened file in the program, memory
// in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to `size` bytes into `buffer` and returns how many; 0 at the
  // end. Fails with the platform's description.
  virtual common::Result<std::size_t> read(unsigned char* buffer,
                                           std::size_t size) = 0;
  // An upper bound of the bytes still to come, when the source knows one.
  virtual std::optional<std::uint64_t> remaining() const = 0;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(common::InputFile input)
      : input_(std::move(input)), left_(input_.regular_file_size()) {}

  common::Result<std::size_t> read(unsigned char* buffer,
                                   std::size_t size) override {
    QM_TRY_ASSIGN(const std::size_t got, input_.read_some(buffer, size));
    if (left_) {
      *left_ -= std::min<std::uint64_t>(*left_, got);
    }
    return got;
  }
  std::optional<std::uint64_t> remaining() const override { return left_; }

 private:
  common::InputFile input_;
  std::optional<std::uint64_t> left_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  common::Result<std::size_t> read(unsigned char* buffer,
                                   std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size());
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }
  std::optional<std::uint64_t> remaining() const override {
    return bytes_.size();
  }

 private:
  std::string_view bytes_;
};

// How each sample of the data chunk becomes a float.
enum class Conversion {
  kNone,
  kInt8,
  kInt16,
  kInt24,
  kInt24In32,
  kInt32,
  kFloat32
};

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_sample = 0;
  bool floating_point = false;
};

Conversion conversion_for(const WavFormat& format) {
  const auto bytes = format.bytes_per_sample;
  const auto bits = format.bits_per_sample;
  if (format.floating_point) {
    return bytes == 4 && bits == 32 ? Conversion::kFloat32 : Conversion::kNone;
  }
  if (bytes == 1 && bits == 8) {
    return Conversion::kInt8;
  }
  if (bytes == 2 && bits == 16) {
    return Conversion::kInt16;
  }
  if (bytes == 3 && bits == 24) {
    return Conversion::kInt24;
  }
  if (bytes == 4 && bits == 24) {
    return Conversion::kInt24In32;
  }
  if (bytes == 4 && bits == 32) {
    return Conversion::kInt32;
  }
  return Conversion::kNone;
}

// One divisor for every depth but 24 bits, 8 and 32 bits included.
constexpr float kDivisor = 32768.0F;
constexpr float kDivisor24 = 8388608.0F;

// The sign-extended value of three little-endian bytes: they go to the top of
// a 32-bit word, and the arithmetic shift back down extends the sign.
std::int32_t int24(const unsigned char* p) {
  const auto word =
      static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                (static_cast<std::uint32_t>(p[1]) << 16) |
                                (static_cast<std::uint32_t>(p[2]) << 24));
  return word >> 8;
}

// How each layout turns the bytes of one sample into a float.
struct DecodeInt8 {
  static constexpr std::size_t kSize = 1;
  static float at(const unsigned char* p) {
    return static_cast<float>(static_cast<int>(p[0]) - 128) / kDivisor;
  }
};
struct DecodeInt16 {
  static constexpr std::size_t kSize = 2;
  static float at(const unsigned char* p) {
    return static_cast<float>(static_cast<std::int16_t>(le16(p))) / kDivisor;
  }
};
struct DecodeInt24 {
  static constexpr std::size_t kSize = 3;
  static float at(const unsigned char* p) {
    return static_cast<float>(int24(p)) / kDivisor24;
  }
};
struct DecodeInt24In32 {
  static constexpr std::size_t kSize = 4;
  static float at(const unsigned char* p) {
    return static_cast<float>(int24(p)) / kDivisor24;
  }
};
struct DecodeInt32 {
  static constexpr std::size_t kSize = 4;
  static float at(const unsigned char* p) {
    return static_cast<float>(static_cast<std::int32_t>(le32(p))) / kDivisor;
  }
};
struct DecodeFloat32 {
  static constexpr std::size_t kSize = 4;
  static float at(const unsigned char* p) {
    const std::uint32_t bits = le32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
};

// Packed samples seen as a sequence of floats. Handing a range of these to
// vector::insert converts each sample straight into its place in the vector,
// in one pass over memory, where resizing first would zero-fill it in another.
template <typename Decode>
class DecodingIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = float;

  DecodingIterator(const unsigned char* base, difference_type index)
      : base_(base), index_(index) {}

  float operator*() const {
    return Decode::at(base_ + static_cast<std::size_t>(index_) * Decode::kSize);
  }
  float operator[](difference_type n) const { return *(*this + n); }
  DecodingIterator& operator++() {
    ++index_;
    return *this;
  }
  DecodingIterator operator++(int) {
    DecodingIterator old = *this;
    ++index_;
    return old;
  }
  DecodingIterator& operator--() {
    --index_;
    return *this;
  }
  DecodingIterator operator--(int) {
    DecodingIterator old = *this;
    --index_;
    return old;
  }
  DecodingIterator& operator+=(difference_type n) {
    index_ += n;
    return *this;
  }
  DecodingIterator& operator-=(difference_type n) {
    index_ -= n;
    return *this;
  }
  friend DecodingIterator operator+(DecodingIterator it, difference_type n) {
    return it += n;
  }
  friend DecodingIterator operator-(DecodingIterator it, difference_type n) {
    return it -= n;
  }
  friend difference_type operator-(const DecodingIterator& a,
                                   const DecodingIterator& b) {
    return a.index_ - b.index_;
  }
  friend bool operator==(const DecodingIterator& a, const DecodingIterator& b) {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const DecodingIterator& a,
                          const DecodingIterator& b) {
    return a.index_ <=> b.index_;
  }

 private:
  const unsigned char* base_;
  difference_type index_;
};

template <typename Decode>
void append_as(const unsigned char* in, std::size_t count,
               std::vector<float>& out) {
  out.insert(out.end(), DecodingIterator<Decode>(in, 0),
             DecodingIterator<Decode>(in, static_cast<std::ptrdiff_t>(count)));
}

// Converts `count` whole samples starting at `in` onto the end of `out`.
void append_converted(Conversion conversion, const unsigned char* in,
                      std::size_t count, std::vector<float>& out) {
  switch (conversion) {
    case Conversion::kInt8:
      return append_as<DecodeInt8>(in, count, out);
    case Conversion::kInt16:
      return append_as<DecodeInt16>(in, count, out);
    case Conversion::kInt24:
      return append_as<DecodeInt24>(in, count, out);
    case Conversion::kInt24In32:
      return append_as<DecodeInt24In32>(in, count, out);
    case Conversion::kInt32:
      return append_as<DecodeInt32>(in, count, out);
    case Conversion::kFloat32:
      return append_as<DecodeFloat32>(in, count, out);
    case Conversion::kNone:
      out.insert(out.end(), count, 0.0F);
      return;
  }
}

// Prepares a large buffer that is about to be filled: asks for huge pages
// over its 2 MiB-aligned part and has the kernel map all of it at once. On
// virtual machines every page fault is costly, and faulting the samples
// buffer in 4 KiB at a time took longer than reading and converting the
// whole file. Both requests are only advice; the buffer works the same when
// the kernel declines them.
void prepare_large_buffer(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  if (size < kHugePage) {
    return;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  const std::uintptr_t huge_first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t huge_last = end & ~(kHugePage - 1);
  if (huge_last > huge_first) {
    (void)::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first,
                    MADV_HUGEPAGE);
  }
  // madvise wants a page-aligned start; the page holding the buffer's start
  // belongs to the same allocation, so mapping it too is harmless.
  const std::uintptr_t first = begin & ~(kPage - 1);
  (void)::madvise(reinterpret_cast<void*>(first), end - first,
                  MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

// Parses the header and converts the data chunk, reading the source once,
// front to back, through one fixed buffer.
class WavReader {
 public:
  explicit WavReader(ByteSource& source) : source_(source) {}

  common::Result<WavSamples> read() {
    QM_TRY(read_header());
    WavSamples result;
    result.sample_rate = format_.sample_rate;
    read_samples(result);
    return result;
  }

 private:
  // Tops the buffer up after moving the unread bytes to its front. Returns
  // how many bytes were added: 0 at the end of the source.
  common::Result<std::size_t> refill() {
    const std::size_t kept = end_ - begin_;
    std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    auto got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (got) {
      end_ += *got;
    }
    return got;
  }

  common::Result<void> read_exact(unsigned char* out, std::size_t size) {
    while (end_ - begin_ < size) {
      QM_TRY_ASSIGN(const std::size_t got, refill());
      if (got == 0) {
        return common::Error(std::string(kShortRead));
      }
    }
    std::memcpy(out, buffer_.data() + begin_, size);
    begin_ += size;
    return {};
  }

  common::Result<void> skip(std::uint64_t size) {
    for (;;) {
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(size, end_ - begin_));
      begin_ += take;
      size -= take;
      if (size == 0) {
        return {};
      }
      QM_TRY_ASSIGN(const std::size_t got, refill());
      if (got == 0) {
        return common::Error(std::string(kShortRead));
      }
    }
  }

  common::Result<void> read_header() {
    unsigned char tag[4];
    if (auto r = read_exact(tag, 4); !r) {
      return r;
    }
    if (std::memcmp(tag, "RIFF", 4) != 0) {
      return ill_formed("no RIFF tag found");
    }
    // The RIFF length is not trusted: many writers leave it wrong.
    if (auto r = read_exact(tag, 4); !r) {
      return r;
    }
    if (auto r = read_exact(tag, 4); !r) {
      return r;
    }
    if (std::memcmp(tag, "WAVE", 4) != 0) {
      return ill_formed("no WAVE tag found");
    }
    bool have_format = false;
    for (;;) {
      unsigned char chunk[8];
      if (auto r = read_exact(chunk, 8); !r) {
        return r;
      }
      const std::uint32_t length = le32(chunk + 4);
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        if (auto r = read_format(length); !r) {
          return r;
        }
        have_format = true;
      } else if (std::memcmp(chunk, "fact", 4) == 0) {
        // Its sample count is of no use here, and writers disagree on the
        // chunk's length: the next header is taken right after the count.
        unsigned char ignored[4];
        if (auto r = read_exact(ignored, 4); !r) {
          return r;
        }
      } else if (std::memcmp(chunk, "data", 4) == 0) {
        if (!have_format) {
          return ill_formed("missing fmt chunk");
        }
        return begin_data(length);
      } else if (auto r = skip(length); !r) {
        // Chunks are skipped by their declared length alone: no pad byte.
        return r;
      }
    }
  }

  common::Result<void> read_format(std::uint32_t length) {
    if (length < 16) {
      return ill_formed("invalid fmt chunk size");
    }
    unsigned char body[16];
    if (auto r = read_exact(body, 16); !r) {
      return r;
    }
    const std::uint16_t tag = le16(body);
    WavFormat format;
    format.channels = le16(body + 2);
    format.sample_rate = le32(body + 4);
    const std::uint32_t byte_rate = le32(body + 8);
    const std::uint16_t block_align = le16(body + 12);
    format.bits_per_sample = le16(body + 14);

    if (format.channels == 0) {
      return ill_formed("file contains zero channels");
    }
    format.bytes_per_sample =
        static_cast<std::uint16_t>(block_align / format.channels);
    if (format.bytes_per_sample > 8191 ||
        format.bits_per_sample > 8 * format.bytes_per_sample) {
      return ill_formed("sample bits exceeds size of sample");
    }
    if (static_cast<std::uint64_t>(block_align) * format.sample_rate !=
        byte_rate) {
      return ill_formed("inconsistent fmt chunk");
    }
    if (format.bits_per_sample % 8 != 0) {
      return ill_formed("bits per sample is not a multiple of 8");
    }
    if (format.bits_per_sample == 0) {
      return ill_formed("bits per sample is 0");
    }

    switch (tag) {
      case kTagPcm:
        if (length != 16 && length != 18 && length != 40) {
          return ill_formed("unexpected fmt chunk size");
        }
        if (length > 16) {
          unsigned char extension_size[2];
          if (auto r = read_exact(extension_size, 2); !r) {
            return r;
          }
          if (format.bits_per_sample != 8 && format.bits_per_sample != 16 &&
              format.bits_per_sample != 24) {
            return ill_formed("bits per sample is not 8 or 16");
          }
          if (length == 40) {
            if (auto r = skip(22); !r) {
              return r;
            }
          }
        }
        break;
      case kTagFloat:
        if (length != 16 && length != 18) {
          return ill_formed("unexpected fmt chunk size");
        }
        if (length == 18) {
          unsigned char extension_size[2];
          if (auto r = read_exact(extension_size, 2); !r) {
            return r;
          }
          if (le16(extension_size) != 0) {
            return ill_formed("unexpected WAVEFORMATEX size");
          }
        }
        if (format.bits_per_sample != 32) {
          return ill_formed("bits per sample is not 32");
        }
        format.floating_point = true;
        break;
      case kTagExtensible: {
        if (length < 40) {
          return ill_formed("unexpected fmt chunk size");
        }
        unsigned char extension[24];
        if (auto r = read_exact(extension, 2); !r) {
          return r;
        }
        if (le16(extension) != 22) {
          return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
        }
        if (auto r = read_exact(extension + 2, 22); !r) {
          return r;
        }
        const std::uint16_t valid_bits = le16(extension + 2);
        const unsigned char* sub_format = extension + 8;
        if (std::memcmp(sub_format, kSubFormatPcm.data(), 16) == 0) {
          format.floating_point = false;
        } else if (std::memcmp(sub_format, kSubFormatFloat.data(), 16) == 0) {
          format.floating_point = true;
        } else {
          return common::Error(std::string(kUnsupported));
        }
        if (valid_bits != 0) {
          format.bits_per_sample = valid_bits;
        }
        if (auto r = skip(length - 40); !r) {
          return r;
        }
        break;
      }
      default:
        return common::Error(std::string(kUnsupported));
    }

    // Windows of 1.5 s would hold no sample at all, and the clustering could
    // never move past the first one.
    if (format.sample_rate == 0) {
      return ill_formed("sample rate is 0");
    }
    format_ = format;
    return {};
  }

  common::Result<void> begin_data(std::uint32_t length) {
    if (length % format_.bytes_per_sample != 0) {
      return ill_formed("data chunk length is not a multiple of sample size");
    }
    sample_count_ = length / format_.bytes_per_sample;
    if (sample_count_ % format_.channels != 0) {
      return ill_formed("invalid data chunk length");
    }
    return {};
  }

  // Converts the data chunk straight into `result`. What cannot be read (the
  // file ends early, a read fails, no conversion exists for the layout) is
  // left to `missing_samples`, each such sample standing for 0.0.
  void read_samples(WavSamples& result) {
    const Conversion conversion = conversion_for(format_);
    const std::size_t size = format_.bytes_per_sample;
    if (conversion == Conversion::kNone) {
      result.missing_samples = sample_count_;
      return;
    }
    // Reserve for the whole chunk, but never for more samples than the bytes
    // left could hold: the declared length is not to be trusted. From a pipe,
    // whose length is unknown, the vector grows as samples actually arrive.
    std::uint64_t capacity = sample_count_;
    if (const auto left = source_.remaining()) {
      capacity =
          std::min<std::uint64_t>(capacity, (*left + (end_ - begin_)) / size);
    } else {
      capacity = std::min<std::uint64_t>(capacity, kUnknownSizeReserve);
    }
    result.samples.reserve(static_cast<std::size_t>(capacity));
    prepare_large_buffer(result.samples.data(),
                         result.samples.capacity() * sizeof(float));

    std::uint64_t produced = 0;
    while (produced < sample_count_) {
      const std::size_t whole =
          static_cast<std::size_t>(std::min<std::uint64_t>(
              (end_ - begin_) / size, sample_count_ - produced));
      if (whole == 0) {
        auto got = refill();
        if (!got || *got == 0) {
          break;
        }
        continue;
      }
      append_converted(conversion, buffer_.data() + begin_, whole,
                       result.samples);
      begin_ += whole * size;
      produced += whole;
    }
    result.missing_samples = sample_count_ - produced;
  }

  ByteSource& source_;
  std::array<unsigned char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;  // first unread byte in buffer_
  std::size_t end_ = 0;    // end of the bytes held in buffer_
  WavFormat format_;
  std::uint64_t sample_count_ = 0;
};

}  // namespace

common::Result<WavSamples> read_wav_samples(const std::string& path) {
  QM_TRY_ASSIGN(common::InputFile input, common::InputFile::open(path));
  FileSource source(std::move(input));
  return WavReader(source).read();
}

common::Result<WavSamples> read_wav_samples_from_memory(
    std::string_view bytes) {
  MemorySource source(bytes);
  return WavReader(source).read();
}

}  // namespace diarizer

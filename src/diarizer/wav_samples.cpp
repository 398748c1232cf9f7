#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav_reader.hpp"
#include "common/input_file.hpp"
#include "diarizer/diarizer.hpp"
#include "platform/platform.hpp"

namespace diarizer {
namespace {

// Samples reserved up front when the source cannot tell its length.
constexpr std::uint64_t kUnknownSizeReserve = std::uint64_t{1} << 20;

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

// Converts `count` whole samples starting at `in` onto the end of `out`.
void append_converted(audio::Conversion conversion, const unsigned char* in,
                      std::size_t count, std::vector<float>& out) {
  audio::with_decoder(conversion, [&](auto decode) {
    using Decode = decltype(decode);
    out.insert(out.end(), DecodingIterator<Decode>(in, 0),
               DecodingIterator<Decode>(in, static_cast<std::ptrdiff_t>(count)));
  });
}


// Converts the whole data chunk into `result`. What cannot be read (the file
// ends early, a read fails, no conversion exists for the layout) is left to
// `missing_samples`, each such sample standing for 0.0.
void read_all_samples(audio::WavReader& reader, WavSamples& result) {
  const audio::Conversion conversion = reader.conversion();
  const std::size_t size = reader.format().bytes_per_sample;
  // Reserve for the whole chunk, but never for more samples than the bytes
  // left could hold: the declared length is not to be trusted. From a pipe,
  // whose length is unknown, the vector grows as samples actually arrive.
  const std::uint64_t capacity =
      conversion == audio::Conversion::kNone
          ? 0
          : reader.samples_available().value_or(std::min<std::uint64_t>(
                reader.sample_count(), kUnknownSizeReserve));
  result.samples.reserve(static_cast<std::size_t>(capacity));
  platform::hint_huge_pages(result.samples.data(),
                          result.samples.capacity() * sizeof(float));

  constexpr std::size_t kChunkBytes = 64 * 1024;
  std::vector<unsigned char> chunk(kChunkBytes);
  // A sample is at most 8191 bytes: a chunk always holds one.
  const std::size_t per_chunk = kChunkBytes / size;
  std::uint64_t produced = 0;
  for (;;) {
    const std::size_t got = reader.read_data(chunk.data(), per_chunk);
    if (got == 0) {
      break;
    }
    append_converted(conversion, chunk.data(), got, result.samples);
    produced += got;
  }
  result.missing_samples = reader.sample_count() - produced;
}

base::Result<WavSamples> read_whole(audio::ByteSource& source) {
  audio::WavReader reader(source);
  QM_TRY(reader.read_header());
  WavSamples result;
  result.sample_rate = reader.format().sample_rate;
  result.channels = reader.format().channels;
  read_all_samples(reader, result);
  return result;
}

}  // namespace

base::Result<WavSamples> read_wav_samples(const std::string& path) {
  QM_TRY_ASSIGN(common::InputFile input, common::InputFile::open(path));
  audio::FileSource source(input);
  return read_whole(source);
}

base::Result<WavSamples> read_wav_samples_from_memory(
    std::string_view bytes) {
  audio::MemorySource source(bytes);
  return read_whole(source);
}

}  // namespace diarizer

/*
 * Keeps a run of bytes whose start sits in memory and whose remainder goes to a temporary file.
 * SpillBuffer::write() fills memory_ up to the budget, then creates the file and sends later bytes
 * there, small ones by way of tail_. The order of the bytes is therefore memory_, file_, tail_,
 * and copy_to(), read_at() and replay() walk them in that order. TemporaryFile owns the platform
 * handle, and its size_ bounds what is read back.
 */
#include "common/spill.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/file_io.hpp"
#include "platform/platform.hpp"

namespace common {
namespace {

constexpr std::size_t kReplayPiece = std::size_t{256} << 10;
// Writes smaller than this are gathered, up to kFileTail bytes, before they
// go to a spill file.
constexpr std::size_t kGatheredWrite = std::size_t{16} << 10;
constexpr std::size_t kFileTail = std::size_t{256} << 10;

base::Error temporary_error(int error_number) {
  return base::Error("cannot use a temporary file", {platform::describe_os_error(error_number)});
}

}  // namespace

base::Result<TemporaryFile> TemporaryFile::create() {
  auto handle = platform::create_unnamed_temporary();
  if (!handle) {
    return std::move(handle).error().context("cannot use a temporary file");
  }
  return TemporaryFile(*handle);
}

// The source is left with handle -1 and size 0, so its destructor closes nothing.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  // Without this test, assigning a file to itself would close the handle and then keep it.
  if (this != &other) {
    if (handle_ >= 0) {
      (void)platform::close_file(handle_);
    }
    handle_ = std::exchange(other.handle_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  if (handle_ >= 0) {
    (void)platform::close_file(handle_);
  }
}

base::Result<void> TemporaryFile::append(std::string_view bytes) {
  if (const int error_number = platform::write_all(handle_, bytes)) {
    return temporary_error(error_number);
  }
  // Moves on only after the whole write succeeded, since reads trust size_ as the end of the data.
  size_ += bytes.size();
  return {};
}

base::Result<void> TemporaryFile::replay(const PieceConsumer& consume,
                                         std::size_t piece_size) const {
  return replay_range(0, size_, consume, piece_size);
}

base::Result<void> TemporaryFile::copy_to(std::ostream& to) const {
  const std::uint64_t moved = append_from_file(to, handle_, 0, size_);
  // Takes up where the kernel's copy stopped: with 1000 bytes held and 600 moved, it writes 400
  // from offset 600. When all were moved the range is empty and returns at once.
  return replay_range(
      moved, size_ - std::min(moved, size_),
      [&](std::string_view piece) -> base::Result<void> {
        to.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return {};
      },
      kReplayPiece);
}

base::Result<void> TemporaryFile::replay_range(std::uint64_t offset, std::uint64_t size,
                                         const PieceConsumer& consume,
                                         std::size_t piece_size) const {
  // A range that runs past the end is cut, not refused: offset 90 and size 50 in a file of 100
  // bytes give 10 bytes.
  const std::uint64_t end = std::min(size_, offset + size);
  if (offset >= end) {
    return {};
  }
  std::unique_ptr<char[]> buffer(new char[piece_size]);
  // `piece_size` must be above zero for this to advance. `want` is then at least 1, and read_at()
  // returns either bytes or an error here.
  while (offset < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, end - offset));
    QM_TRY_ASSIGN(const std::size_t got, read_at(offset, buffer.get(), want));
    // The view points into the one buffer that the next read overwrites, so a consumer that needs
    // the bytes later must copy them.
    QM_TRY(consume(std::string_view(buffer.get(), got)));
    offset += got;
  }
  return {};
}

base::Result<std::size_t> TemporaryFile::read_at(std::uint64_t offset, char* buffer,
                                           std::size_t size) const {
  std::size_t got = 0;
  // Repeats because one platform read may return fewer bytes than asked for.
  while (got < size && offset + got < size_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - got, size_ - offset - got));
    auto n = platform::read_at(handle_, offset + got, buffer + got, want);
    if (!n) {
      return std::move(n).error().context("cannot use a temporary file");
    }
    // No bytes before size_ means the file is shorter than what was appended. The platform
    // reported no error, so EIO stands in, and the loop cannot spin.
    if (*n == 0) {
      return temporary_error(EIO);
    }
    got += *n;
  }
  return got;
}

base::Result<void> SpillBuffer::write(std::string_view bytes) {
  if (!file_) {
    // Cannot wrap, as memory_ never grows past the budget.
    const std::size_t room = budget_ - memory_.size();
    // The whole budget at once: memory is only used where it is written,
    // while growing by steps would copy, and for a moment hold, the old
    // buffer beside a new one (and the string's own growth rule would take
    // the last step to twice the budget).
    if (memory_.capacity() < budget_) {
      memory_.reserve(budget_);
    }
    if (bytes.size() <= room) {
      memory_.append(bytes);
      return {};
    }
    // The write is split at the budget: with a budget of 10 and 8 bytes held, a write of 5 puts 2
    // here and leaves 3 for the file.
    memory_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    QM_TRY_ASSIGN(file_, TemporaryFile::create());
    tail_.reserve(kFileTail);
  }
  // Large writes go straight on: gathered, they would cost a copy each.
  if (bytes.size() < kGatheredWrite && tail_.size() + bytes.size() <= kFileTail) {
    tail_.append(bytes);
    return {};
  }
  // Gathered bytes are older than the new ones and must reach the file first. With 250 KiB
  // gathered, a 10 KiB write would pass the limit, so the tail is written out and those 10 KiB
  // start a new one.
  if (!tail_.empty()) {
    QM_TRY(file_->append(tail_));
    tail_.clear();
  }
  if (bytes.size() >= kGatheredWrite) {
    return file_->append(bytes);
  }
  tail_.append(bytes);
  return {};
}

base::Result<void> SpillBuffer::copy_to(std::ostream& to) const {
  to.write(memory_.data(), static_cast<std::streamsize>(memory_.size()));
  // Without a file tail_ is empty as well, because it is filled only once the file exists.
  if (file_) {
    QM_TRY(file_->copy_to(to));
  }
  to.write(tail_.data(), static_cast<std::streamsize>(tail_.size()));
  return {};
}

base::Result<std::size_t> SpillBuffer::read_at(std::uint64_t offset, char* buffer,
                                         std::size_t size) const {
  std::size_t got = 0;
  if (offset < memory_.size()) {
    got = std::min(size, memory_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, memory_.data() + offset, got);
  }
  if (got < size && file_) {
    // Offsets are rebased for each part. With 100 bytes in memory, 50 in the file and 20 in the
    // tail, reading 100 from offset 90 takes 10, then 50 from file offset 0, then 20 from tail
    // offset 0, and returns 80.
    const std::uint64_t in_file = offset + got - memory_.size();
    QM_TRY_ASSIGN(const std::size_t more, file_->read_at(in_file, buffer + got, size - got));
    got += more;
    const std::uint64_t in_tail = offset + got - memory_.size() - file_->size();
    // The first test must come first: when the read ended inside the file, `in_tail` may have
    // wrapped around, but then `got` equals `size`.
    if (got < size && in_tail < tail_.size()) {
      const std::size_t n = std::min(size - got, tail_.size() - static_cast<std::size_t>(in_tail));
      std::memcpy(buffer + got, tail_.data() + in_tail, n);
      got += n;
    }
  }
  return got;
}

base::Result<void> SpillBuffer::replay(const PieceConsumer& consume) const {
  for (std::size_t at = 0; at < memory_.size(); at += kReplayPiece) {
    QM_TRY(consume(std::string_view(memory_).substr(at, kReplayPiece)));
  }
  if (file_) {
    QM_TRY(file_->replay(consume, kReplayPiece));
  }
  if (!tail_.empty()) {
    QM_TRY(consume(tail_));
  }
  return {};
}

}  // namespace common

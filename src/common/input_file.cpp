/*
 * Reads a descriptor front to back, remembering once the end has been seen, and reads regular
 * files by offset too. The constructor asks the platform what the handle is, and the size recorded
 * there decides whether rewind, position and read_at work or fail with ESPIPE. Sequential reads
 * pass through read_some, which sets the end flag that rewind clears; read_at neither consults nor
 * changes it.
 */
#include "common/input_file.hpp"

#include <cerrno>
#include <utility>

#include "platform/platform.hpp"

namespace common {
namespace {

base::Error os_error(int error_number) {
  return base::Error(platform::describe_os_error(error_number));
}

}  // namespace

// When the status query fails, the defaults stay: the input counts as neither a directory nor a
// regular file, and no error is reported here.
InputFile::InputFile(int handle, bool owned) : handle_(handle), owned_(owned) {
  if (const auto status = platform::open_file_status(handle_)) {
    directory_ = status->folder;
    if (status->regular) {
      regular_size_ = status->size;
    }
  }
  if (regular_size_) {
    // Standard input may be a file that an earlier reader left part way.
    const auto at = platform::file_position(handle_);
    // With standard input left at byte 100, rewind returns to 100, while read_at still counts its
    // offset from byte 0.
    start_ = at ? *at : 0;
  }
}

base::Result<InputFile> InputFile::open(const std::string& path) {
  QM_TRY_ASSIGN(const int handle, platform::open_for_reading(path));
  return InputFile(handle, true);
}

InputFile InputFile::standard_input() { return InputFile(0, false); }

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      owned_(std::exchange(other.owned_, false)),
      directory_(other.directory_),
      at_end_(other.at_end_),
      regular_size_(other.regular_size_),
      start_(other.start_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Assigning an object to itself must not close the handle it goes on using.
  if (this != &other) {
    if (owned_ && handle_ >= 0) {
      (void)platform::close_file(handle_);
    }
    handle_ = std::exchange(other.handle_, -1);
    owned_ = std::exchange(other.owned_, false);
    directory_ = other.directory_;
    at_end_ = other.at_end_;
    regular_size_ = other.regular_size_;
    start_ = other.start_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (owned_ && handle_ >= 0) {
    (void)platform::close_file(handle_);
  }
}

base::Result<std::size_t> InputFile::read_some(void* buffer, std::size_t size) {
  if (directory_) {
    return os_error(EISDIR);
  }
  // A terminal reports the end once per Ctrl-D and then reads on; asking
  // again would wait for a second one.
  if (at_end_ || size == 0) {
    return std::size_t{0};
  }
  QM_TRY_ASSIGN(const std::size_t n, platform::read_some(handle_, buffer, size));
  // A short read is not the end. Requests of size 0 returned above, so a 0 here cannot come from
  // an empty request.
  at_end_ = n == 0;
  return n;
}

base::Result<std::size_t> InputFile::read_full(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    // A failure part way returns the error alone; the count of bytes already copied is lost.
    QM_TRY_ASSIGN(const std::size_t n, read_some(bytes + got, size - got));
    if (n == 0) {
      break;
    }
    got += n;
  }
  return got;
}

base::Result<void> InputFile::rewind() {
  if (!regular_size_) {
    return os_error(ESPIPE);
  }
  QM_TRY(platform::seek_to(handle_, start_));
  // Cleared only after the seek succeeded; left set, read_some would keep returning 0.
  at_end_ = false;
  return {};
}

base::Result<std::uint64_t> InputFile::position() const {
  if (!regular_size_) {
    return os_error(ESPIPE);
  }
  return platform::file_position(handle_);
}

base::Result<std::size_t> InputFile::read_at(std::uint64_t offset, void* buffer,
                                       std::size_t size) const {
  if (!regular_size_) {
    return os_error(ESPIPE);
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    QM_TRY_ASSIGN(const std::size_t n,
                  platform::read_at(handle_, offset + got, bytes + got, size - got));
    if (n == 0) {
      break;
    }
    got += n;
  }
  return got;
}

}  // namespace common

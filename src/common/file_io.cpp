#include "common/file_io.hpp"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <streambuf>
#include <vector>

#include "common/input_file.hpp"
#include "platform/platform.hpp"

namespace common {
namespace {

constexpr std::size_t kFileBufferSize = std::size_t{1} << 16;

base::Error os_error(int error_number) {
  return base::Error(platform::describe_os_error(error_number));
}

// A stream buffer over a descriptor that remembers why the first write
// failed: the stream itself only knows that it is bad, and errno is long
// overwritten by the time the failure is reported. A lock guards the buffer,
// since the console's streams are shared with background tasks.
class DescriptorBuffer : public std::streambuf {
 public:
  enum class Flush { kWhenFull, kEachLine, kEachWrite };

  // A console that takes text (CON, or a path that reaches this console
  // another way) is shown the bytes as UTF-8 text.
  DescriptorBuffer(int fd, Flush flush)
      : fd_(fd), flush_(flush), console_(platform::is_text_console(fd)) {
    pending_.reserve(kFileBufferSize);
  }

  int fd() const { return fd_; }

  int error() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }

  // Writes out what is buffered; the first error number, or 0.
  int drain() {
    const std::lock_guard lock(mutex_);
    drain_locked();
    return error_;
  }

  // See append_from_file(). Under the lock, so that no other write comes
  // between what was buffered and the file's bytes.
  std::uint64_t append_from_file(int source, std::uint64_t offset, std::uint64_t size) {
    const std::lock_guard lock(mutex_);
    if (!drain_locked()) {
      return size;
    }
    return platform::copy_by_kernel(source, offset, size, fd_, error_);
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const std::lock_guard lock(mutex_);
    if (error_ != 0) {
      return 0;
    }
    const std::string_view bytes(data, static_cast<std::size_t>(count));
    if (pending_.size() + bytes.size() > kFileBufferSize) {
      if (!drain_locked()) {
        return 0;
      }
      if (bytes.size() >= kFileBufferSize) {
        return write_locked(bytes) ? count : 0;
      }
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    const bool now = flush_ == Flush::kEachWrite ||
                     (flush_ == Flush::kEachLine && bytes.find('\n') != std::string_view::npos);
    if (now && !drain_locked()) {
      return 0;
    }
    return count;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    }
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  int sync() override { return drain() == 0 ? 0 : -1; }

 private:
  bool drain_locked() {
    if (error_ != 0) {
      return false;
    }
    const bool written = write_locked(std::string_view(pending_.data(), pending_.size()));
    pending_.clear();
    return written;
  }

  bool write_locked(std::string_view bytes) {
    if (console_) {
      return write_console_locked(bytes);
    }
    if (const int error_number = platform::write_all(fd_, bytes)) {
      error_ = error_number;
      return false;
    }
    return true;
  }

  // A console takes characters, and one split across two writes would show
  // as two wrong ones: a sequence cut at the end of `bytes` waits for the
  // rest.
  bool write_console_locked(std::string_view bytes) {
    carry_.append(bytes);
    std::size_t complete = carry_.size();
    for (std::size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
      const auto byte = static_cast<unsigned char>(carry_[carry_.size() - back]);
      if ((byte & 0xC0) == 0x80) {
        continue;
      }
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back) {
        complete = carry_.size() - back;
      }
      break;
    }
    const int error_number =
        platform::write_console_text(fd_, std::string_view(carry_).substr(0, complete));
    carry_.erase(0, complete);
    if (error_number != 0) {
      error_ = error_number;
      return false;
    }
    return true;
  }

  const int fd_;
  const Flush flush_;
  const bool console_;
  std::string carry_;
  mutable std::mutex mutex_;
  std::vector<char> pending_;
  int error_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

base::Result<std::string> read_file(const std::string& path) {
  QM_TRY_ASSIGN(InputFile input, InputFile::open(path));
  if (input.is_directory()) {
    return os_error(EISDIR);
  }
  std::string content;
  // Regular files are read into a buffer of their size in few calls; pipes and
  // special files report no useful size and grow as they are read.
  const auto known = input.regular_file_size();
  std::size_t capacity = known ? static_cast<std::size_t>(*known) + 1 : 65536;
  content.reserve(capacity);
  platform::hint_huge_pages(content.data(), content.capacity());
  content.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      content.resize(content.size() * 2);
    }
    QM_TRY_ASSIGN(const std::size_t n,
                  input.read_some(content.data() + used, content.size() - used));
    if (n == 0) {
      break;
    }
    used += n;
  }
  content.resize(used);
  return content;
}


std::uint64_t append_from_file(std::ostream& stream, int source, std::uint64_t offset,
                               std::uint64_t size) {
  auto* buffer = dynamic_cast<DescriptorBuffer*>(stream.rdbuf());
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  const std::uint64_t moved = buffer->append_from_file(source, offset, size);
  if (buffer->error() != 0) {
    stream.setstate(std::ios::badbit);
  }
  return moved;
}

// ---------------------------------------------------------------------------

class StandardStream::Buffer : public DescriptorBuffer {
 public:
  using DescriptorBuffer::DescriptorBuffer;
};

StandardStream::StandardStream(Which which) : std::ostream(nullptr) {
  const int fd = which == Which::kOutput ? 1 : 2;
  const bool terminal = platform::is_terminal(fd);
  // As the C library does: standard error is not buffered, standard output is
  // by lines on a terminal (a person watches it) and in blocks elsewhere.
  const auto flush = which == Which::kError ? DescriptorBuffer::Flush::kEachWrite
                     : terminal             ? DescriptorBuffer::Flush::kEachLine
                                            : DescriptorBuffer::Flush::kWhenFull;
  buffer_ = std::make_unique<Buffer>(fd, flush);
  rdbuf(buffer_.get());
}

StandardStream::~StandardStream() {
  buffer_->drain();
}

int stream_error(const std::ostream& stream) {
  if (const auto* buffer = dynamic_cast<const DescriptorBuffer*>(stream.rdbuf())) {
    if (const int error_number = buffer->error()) {
      return error_number;
    }
  }
  return stream.good() ? 0 : EIO;
}

bool is_terminal(const std::ostream& stream) {
  const auto* buffer = dynamic_cast<const DescriptorBuffer*>(stream.rdbuf());
  return buffer != nullptr && platform::is_terminal(buffer->fd());
}

struct OutputFile::State {
  std::string path;
  std::string name;
  StandardStreams standard;
  OutputOptions options;

  // Where the bytes go once open: a stream that already exists, or a
  // descriptor behind `buffer`.
  std::ostream* borrowed = nullptr;
  int fd = -1;
  std::unique_ptr<DescriptorBuffer> buffer;
  std::ostream stream{nullptr};

  // Set while writing to a temporary file that commit() puts in place.
  std::optional<platform::TemporaryBeside> temporary;
  bool committed = false;

  void attach(int descriptor) {
    fd = descriptor;
    buffer = std::make_unique<DescriptorBuffer>(fd, DescriptorBuffer::Flush::kWhenFull);
    stream.rdbuf(buffer.get());
  }

  void discard_temporary() {
    if (temporary) {
      temporary->discard();
      temporary.reset();
    }
  }

  void close_descriptor() {
    if (fd >= 0) {
      (void)platform::close_file(fd);
      fd = -1;
    }
  }

  // Tries to write through a temporary file beside the target; false when
  // the target is better written in place.
  bool open_temporary(const platform::WriteTarget& how) {
    auto made = platform::TemporaryBeside::create(path, how, options.permissions);
    if (!made) {
      return false;
    }
    temporary.emplace(std::move(*made));
    attach(temporary->descriptor());
    return true;
  }

  base::Result<void> open_in_place() {
    QM_TRY_ASSIGN(const platform::OpenedInPlace opened, platform::open_in_place(path));
    if (opened.standard == 0) {
      attach(opened.fd);
      return {};
    }
    std::ostream* same = opened.standard == 1 ? standard.out : standard.err;
    if (same != nullptr) {
      borrowed = same;
      return {};
    }
    // No stream stands for it: a copy of the descriptor shares its offset
    // and its append mode.
    QM_TRY_ASSIGN(const int copy, platform::duplicate_descriptor(opened.standard));
    attach(copy);
    return {};
  }
};

OutputFile::OutputFile(std::string path, StandardStreams standard, OutputOptions options)
    : state_(std::make_unique<State>()) {
  state_->name = path;
  state_->path = std::move(path);
  state_->standard = standard;
  state_->options = options;
}

OutputFile::OutputFile(std::ostream& stream, std::string name)
    : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->borrowed = &stream;
}

OutputFile::~OutputFile() {
  State& s = *state_;
  s.stream.rdbuf(nullptr);
  s.buffer.reset();
  s.close_descriptor();
  s.discard_temporary();
}

const std::string& OutputFile::name() const {
  return state_->name;
}

const std::string& OutputFile::path() const {
  return state_->path;
}

bool OutputFile::is_open() const {
  return state_->borrowed != nullptr || state_->fd >= 0;
}

std::ostream& OutputFile::stream() {
  return state_->borrowed != nullptr ? *state_->borrowed : state_->stream;
}

base::Result<void> OutputFile::open() {
  State& s = *state_;
  if (is_open() || s.committed) {
    return {};
  }
  if (s.path.empty()) {
    return os_error(ENOENT);
  }
  QM_TRY_ASSIGN(const platform::WriteTarget how, platform::examine_write_target(s.path));
  if (how.through_temporary && s.open_temporary(how)) {
    return {};
  }
  return s.open_in_place();
}

base::Result<void> OutputFile::commit() {
  State& s = *state_;
  if (s.committed || !is_open()) {
    return {};
  }
  s.committed = true;
  if (s.borrowed != nullptr) {
    s.borrowed->flush();
    const int error_number = stream_error(*s.borrowed);
    s.borrowed = nullptr;
    return error_number != 0 ? os_error(error_number) : base::Result<void>();
  }
  const auto fail = [&s](base::Error error) -> base::Result<void> {
    s.stream.rdbuf(nullptr);
    s.buffer.reset();
    s.close_descriptor();
    s.discard_temporary();
    return error;
  };
  if (const int error_number = s.buffer->drain()) {
    return fail(os_error(error_number));
  }
  s.stream.rdbuf(nullptr);
  s.buffer.reset();
  // Closing can report a deferred write error (NFS, quota), so it is checked.
  const int closed = platform::close_file(s.fd);
  s.fd = -1;
  if (closed != 0) {
    return fail(os_error(closed));
  }
  if (!s.temporary) {
    return {};
  }
  if (auto placed = s.temporary->put_in_place(); !placed) {
    return fail(std::move(placed).error());
  }
  s.temporary.reset();
  return {};
}

base::Result<void> write_file_replacing(const std::string& path, std::string_view bytes,
                                  StandardStreams standard) {
  OutputFile file(path, standard);
  QM_TRY(file.open());
  file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file.commit();
}

}  // namespace common

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace common {

// The whole content of the file at `path`, unchanged. Fails with the
// platform's description when the path cannot be opened or read (a directory
// included).
base::Result<std::string> read_file(const std::string& path);

// The process's standard output or standard error as a stream whose writes go
// to the descriptor itself: buffered for standard output (line by line on a
// terminal), unbuffered for standard error. A failed write puts the stream in
// the bad state and its error number is kept for the report. Several threads
// may write at once; each insertion reaches the descriptor whole.
class StandardStream : public std::ostream {
 public:
  enum class Which { kOutput, kError };
  explicit StandardStream(Which which);
  StandardStream(const StandardStream&) = delete;
  StandardStream& operator=(const StandardStream&) = delete;
  ~StandardStream() override;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

// The error number of the first failed write on `stream` when it is one of
// this module's streams; EIO for another stream in a failed state; 0 when
// nothing failed. Flush the stream first.
int stream_error(const std::ostream& stream);

// The process's standard output and standard error (string streams in
// tests), as the front end prints to them. For the writer: a target path that turns out to be one of them (/dev/stdout, or the
// file standard output was sent to) is written through its stream, so that
// its bytes stay in order with everything else printed there.
struct StandardStreams {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// Appends bytes [offset, offset + size) of the open file `source` (a
// descriptor of this process, such as a temporary file's) to `stream`, after
// everything written to it before. Where `stream` is one of this module's
// streams and the system can, the kernel moves the bytes to the stream's
// descriptor without copying them through this process. Returns how many
// bytes were moved so: the caller writes the rest itself (all of them for
// another stream, on another system, or into a target the kernel cannot
// splice into). A failed write counts as moved and puts the stream in the
// bad state, as any failed write does. Threads as for the stream's writes.
std::uint64_t append_from_file(std::ostream& stream, int source, std::uint64_t offset,
                               std::uint64_t size);

// How an OutputFile is created, beyond the defaults. The program's modes
// take the defaults; the tests ask for permissions, to follow a temporary
// whose mode is set after its creation.
struct OutputOptions {
  // Permission bits of a newly created file (before the umask), 0666 when
  // not given; an existing file keeps its own.
  std::optional<std::uint32_t> permissions;
};

// One file this program writes, in pieces: open(), write to stream(), then
// commit(). A file that is not committed (a failure, an early return, SIGINT,
// SIGTERM or SIGHUP) leaves no temporary file behind.
//
// How the target is written depends on what is there. A name that holds
// nothing yet, or a plain regular file that a rename would leave otherwise
// unchanged (owned by us, one link, writable by us), is written to a
// temporary file beside it that commit() renames into place, so a failed run
// never leaves half a file. Everything else (a symbolic link, a device, a
// FIFO, a file with other links, another owner or no write permission) is
// opened by the kernel as given and written in place: created or truncated,
// with the kernel's checks (protected links, permissions) and without
// changing the node's owner, mode or links. Another user's symbolic link in
// a sticky folder that others may write to is refused (EACCES) whether or
// not the kernel is set to protect such links. A temporary file whose mode
// is set after its creation (it replaces a file, or `permissions` are
// given) is open to its owner alone until then.
//
// One object is used by one thread at a time.
class OutputFile {
 public:
  // The file at `path`, not opened yet.
  explicit OutputFile(std::string path, StandardStreams standard = {},
                      OutputOptions options = {});
  // An existing stream (standard output for "-"), shown as `name`.
  OutputFile(std::ostream& stream, std::string name);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // The path given, or the stream's name.
  const std::string& name() const;
  // The path given; empty for a stream.
  const std::string& path() const;

  // Creates or truncates the target (or its temporary). Fails with the
  // platform's description; calling it again after success does nothing.
  base::Result<void> open();
  // Where the bytes go; only after open() succeeded.
  std::ostream& stream();
  // Writes out what is buffered and puts the file in place. Fails with the
  // platform's description of the first failed write; the temporary file is
  // then removed and an existing target keeps its content. Does nothing when
  // the file was never opened or is already committed.
  base::Result<void> commit();
  bool is_open() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one-shot form: `bytes` as the whole content of `path`, by the rules of
// OutputFile.
base::Result<void> write_file_replacing(const std::string& path, std::string_view bytes,
                                  StandardStreams standard = {});

// True when `stream` is a StandardStream on a terminal.
bool is_terminal(const std::ostream& stream);

}  // namespace common

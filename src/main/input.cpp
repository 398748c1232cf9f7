/*
 * Turns the argument after a mode option into text and hands it to a consumer in pieces that end
 * between characters. TextSource::resolve settles the source once: literal or demo text, an opened
 * input, or an error held until read() returns it. Opened inputs pass through read_checked, which
 * checks UTF-8 and counts bytes; literal text is cut by consume_string without a check. For an
 * opened input, reread() relies on the size and any kept copy that read() recorded, so read() must
 * succeed first.
 */
#include "main/input.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/platform.hpp"
#include "common/utf8.hpp"

namespace cli {
namespace {

// Pieces are large enough to keep system calls few and small enough to stay
// in the processor's cache while the mode works on them.
constexpr std::size_t kPieceSize = std::size_t{512} << 10;
// An input kept for a second read holds this much in memory, the rest on disk.
constexpr std::size_t kKeptInMemory = std::size_t{8} << 20;
// The longest UTF-8 sequence, less the byte that begins it.
constexpr std::size_t kMaxCarry = 3;

common::Error unreadable(const std::string& name, std::string cause) {
  return common::Error("cannot read " + name + " as UTF-8 text", {std::move(cause)});
}

// `offset` counts from the start of the whole input, not of the current piece.
common::Error not_utf8(const std::string& name, std::uint64_t offset) {
  return unreadable(name, "invalid UTF-8 at byte offset " + std::to_string(offset));
}

common::Result<void> consume_string(std::string_view text,
                                    const common::PieceConsumer& consume) {
  // Cut only between characters, as file pieces are.
  while (!text.empty()) {
    std::size_t size = std::min(text.size(), kPieceSize);
    // A byte of the form 10xxxxxx continues a character, so the cut moves back until text[size]
    // begins one. If a four-byte character starts one byte before the limit, text[size] is its
    // second byte and a single step back is enough.
    for (std::size_t back = 0; back < kMaxCarry && size < text.size() &&
                               (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80;
         ++back) {
      --size;
    }
    QM_TRY(consume(text.substr(0, size)));
    text.remove_prefix(size);
  }
  return {};
}

// Reads `input` to its end, checking UTF-8 across piece boundaries, and hands
// on whole characters only. Returns the number of bytes handed on.
common::Result<std::uint64_t> read_checked(common::InputFile& input, const std::string& name,
                                           const common::PieceConsumer& consume) {
  // Room for a full read behind the up to three bytes of an unfinished character left by the
  // previous turn.
  std::unique_ptr<char[]> buffer(new char[kPieceSize + kMaxCarry]);
  std::size_t carried = 0;
  std::uint64_t offset = 0;
  for (;;) {
    auto got = input.read_full(buffer.get() + carried, kPieceSize);
    if (!got) {
      return unreadable(name, std::move(got.error().message));
    }
    const std::size_t filled = carried + *got;
    const std::string_view bytes(buffer.get(), filled);
    // A character cut off by the end of a read is held back for the next turn. At the end of input
    // nothing can complete it, so the remainder counts as complete and fails the check below: an
    // input ending in E2 82 is reported at the offset of E2.
    const std::size_t complete = *got == 0 ? filled : common::complete_utf8_prefix(bytes);
    const std::size_t valid = common::valid_utf8_prefix(bytes.substr(0, complete));
    if (valid < complete) {
      return not_utf8(name, offset + valid);
    }
    // False for an empty input and for a last turn with nothing carried, so the consumer is not
    // called with an empty piece.
    if (complete > 0) {
      QM_TRY(consume(bytes.substr(0, complete)));
    }
    // Bytes handed on so far, which is also the input position of the next buffer's first byte, as
    // the errors need.
    offset += complete;
    if (*got == 0) {
      return offset;
    }
    carried = filled - complete;
    // The ranges can overlap when little was read: with one complete byte and three carried, bytes
    // 1 to 3 move to 0 to 2.
    std::memmove(buffer.get(), buffer.get() + complete, carried);
  }
}

}  // namespace

std::optional<std::size_t> find_option(const ArgumentList& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - args.begin());
}

std::optional<std::string> option_value(const ArgumentList& args, std::string_view option) {
  const auto position = find_option(args, option);
  if (!position || *position + 1 >= args.size()) {
    return std::nullopt;
  }
  return args[*position + 1];
}

TextSource TextSource::resolve(const ArgumentList& args, std::string_view mode_option,
                               std::string_view demo_text) {
  // The argument after the mode option is taken as the input even if it looks like an option; the
  // demo text is used only when nothing follows.
  const auto position = find_option(args, mode_option);
  if (!position || *position + 1 >= args.size()) {
    return TextSource(std::string(demo_text));
  }
  const std::string& argument = args[*position + 1];
  if (argument == kStandardInputArgument) {
    return TextSource(File{"standard input", common::InputFile::standard_input(), {}, 0});
  }
  // A path that names nothing, or names a folder, is the text itself; a file
  // that exists must be readable, so that a typing slip in a file's content
  // or permissions is never mistaken for a short literal text.
  const common::PathKind kind = common::path_kind(argument);
  if (kind != common::PathKind::kOther) {
    return TextSource(argument);
  }
  const std::string name = "'" + argument + "'";
  auto input = common::InputFile::open(argument);
  if (!input) {
    // The failure becomes the source itself, since resolve has no error return, and read() reports
    // it.
    return TextSource(unreadable(name, std::move(input.error().message)));
  }
  // Asks the opened input rather than the path, so the answer holds for what would actually be
  // read.
  if (input->is_directory()) {
    return TextSource(argument);
  }
  return TextSource(File{name, std::move(*input), {}, 0});
}

// The returned consumer refers to `progress`, which must outlive it, and keeps its own byte count
// starting from zero. A total of 0 stands for an unknown size, as with a pipe.
common::PieceConsumer TextSource::reporting(common::Progress& progress,
                                            common::PieceConsumer consume) const {
  std::uint64_t total = 0;
  if (const auto* text = std::get_if<std::string>(&source_)) {
    total = text->size();
  } else if (const auto* file = std::get_if<File>(&source_)) {
    total = file->input.regular_file_size().value_or(0);
  }
  return [&progress, total, consume = std::move(consume),
          done = std::uint64_t{0}](std::string_view piece) mutable -> common::Result<void> {
    done += piece.size();
    progress.update(done, total);
    return consume(piece);
  };
}

common::Result<void> TextSource::read(const common::PieceConsumer& consume,
                                      bool keep_for_reread) {
  if (const auto* text = std::get_if<std::string>(&source_)) {
    return consume_string(*text, consume);
  }
  if (const auto* error = std::get_if<common::Error>(&source_)) {
    return *error;
  }
  File& file = std::get<File>(source_);
  // A regular file can be rewound, so only other inputs are copied while they are read.
  if (keep_for_reread && !file.input.regular_file_size()) {
    file.kept.emplace(kKeptInMemory);
    QM_TRY_ASSIGN(file.size, read_checked(file.input, file.name, [&](std::string_view piece) -> common::Result<void> {
                    // Stored before it is consumed, so a failed write stops the read before the
                    // consumer sees the piece.
                    QM_TRY(file.kept->write(piece));
                    return consume(piece);
                  }));
    return {};
  }
  QM_TRY_ASSIGN(file.size, read_checked(file.input, file.name, consume));
  return {};
}

common::Result<void> TextSource::reread(const common::PieceConsumer& consume) {
  if (const auto* text = std::get_if<std::string>(&source_)) {
    return consume_string(*text, consume);
  }
  // std::get throws if the source holds an error, so this must not be reached after a failed
  // resolve.
  File& file = std::get<File>(source_);
  if (file.kept) {
    // The kept bytes passed the UTF-8 check on their way in and are not checked again.
    return file.kept->replay(consume);
  }
  if (auto rewound = file.input.rewind(); !rewound) {
    return unreadable(file.name, std::move(rewound.error().message));
  }
  QM_TRY_ASSIGN(const std::uint64_t size, read_checked(file.input, file.name, consume));
  // Known only once the pieces have been handed on, so the consumer's results from this pass count
  // only if reread succeeds.
  if (size != file.size) {
    return unreadable(file.name, "the file changed while it was being read");
  }
  return {};
}

common::Result<std::string> resolve_input_text(const ArgumentList& args,
                                               std::string_view mode_option,
                                               std::string_view demo_text) {
  TextSource source = TextSource::resolve(args, mode_option, demo_text);
  std::string text;
  // Gathers the whole input in memory, unlike the piecewise modes; on an error the partial text is
  // dropped.
  QM_TRY(source.read([&](std::string_view piece) -> common::Result<void> {
    text.append(piece);
    return {};
  }));
  return text;
}

}  // namespace cli

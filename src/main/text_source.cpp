#include "main/text_source.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/ascii.hpp"
#include "common/piece_tags.hpp"
#include "common/utf8.hpp"
#include "main/piece_buffers.hpp"
#include "platform/platform.hpp"

namespace cli {
namespace {

// An input kept for a second read holds this much in memory, the rest on disk.
constexpr std::size_t kKeptInMemory = std::size_t{8} << 20;
// The tags of a file's pieces, 32 bytes a mebibyte, likewise.
constexpr std::size_t kTagsInMemory = std::size_t{1} << 20;
// What reads as a file name extension (".json", ".md", ".wav").
constexpr std::size_t kLongestExtension = 4;

base::Error unreadable(const std::string& name, std::string cause) {
  return base::Error("cannot read " + name + " as UTF-8 text", {std::move(cause)});
}

base::Error not_utf8(const std::string& name, std::uint64_t offset) {
  return unreadable(name, "invalid UTF-8 at byte offset " + std::to_string(offset));
}

base::Error changed(const std::string& name) {
  return unreadable(name, "the file changed while it was being read");
}

base::Result<void> consume_string(std::string_view text,
                                    const common::PieceConsumer& consume) {
  // Cut only between characters, as file pieces are.
  while (!text.empty()) {
    std::size_t size = std::min(text.size(), kPieceSize);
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

}  // namespace

namespace {

// One buffer; each piece is consumed on this thread before the next read.
class OwnBuffer final : public PieceBuffers {
 public:
  explicit OwnBuffer(const common::PieceConsumer& consume)
      : consume_(consume), buffer_(new char[kBufferSize]) {}
  char* next() override { return buffer_.get(); }
  base::Result<void> hand_over(std::string_view piece) override { return consume_(piece); }

 private:
  const common::PieceConsumer& consume_;
  std::unique_ptr<char[]> buffer_;
};

// Reads `input` to its end, checking UTF-8 across piece boundaries, and hands
// on whole characters only. Returns the number of bytes handed on. Without
// `check_utf8`, the text is known to be UTF-8 already and is cut as it
// would be if it were checked.
base::Result<std::uint64_t> read_checked(common::InputFile& input, const std::string& name,
                                           PieceBuffers& buffers, bool check_utf8 = true) {
  char* buffer = buffers.next();
  std::size_t carried = 0;
  std::uint64_t offset = 0;
  for (;;) {
    auto got = input.read_full(buffer + carried, kPieceSize);
    if (!got) {
      return unreadable(name, std::move(got.error().message));
    }
    const std::size_t filled = carried + *got;
    const std::string_view bytes(buffer, filled);
    const std::size_t complete = *got == 0 ? filled : common::complete_utf8_prefix(bytes);
    const std::size_t valid =
        check_utf8 ? common::valid_utf8_prefix(bytes.substr(0, complete)) : complete;
    if (valid < complete) {
      return not_utf8(name, offset + valid);
    }
    if (complete > 0) {
      QM_TRY(buffers.hand_over(bytes.substr(0, complete)));
    }
    offset += complete;
    if (*got == 0) {
      return offset;
    }
    carried = filled - complete;
    char* const next = buffers.next();
    std::memmove(next, buffer + complete, carried);
    buffer = next;
  }
}

// Each piece is also kept for a second read before it goes on.
class KeepingBuffers final : public PieceBuffers {
 public:
  KeepingBuffers(PieceBuffers& inner, common::SpillBuffer& kept) : inner_(inner), kept_(kept) {}
  char* next() override { return inner_.next(); }
  base::Result<void> hand_over(std::string_view piece) override {
    QM_TRY(kept_.write(piece));
    return inner_.hand_over(piece);
  }

 private:
  PieceBuffers& inner_;
  common::SpillBuffer& kept_;
};

// Each piece is tagged before it goes on, so that a second read can be
// checked against the first.
class TaggingBuffers final : public PieceBuffers {
 public:
  TaggingBuffers(PieceBuffers& inner, common::PieceTags& tags, common::SpillBuffer& log)
      : inner_(inner), tags_(tags), log_(log) {}
  char* next() override { return inner_.next(); }
  base::Result<void> hand_over(std::string_view piece) override {
    QM_TRY_ASSIGN(const common::PieceTags::Tag tag, tags_.tag(index_++, piece));
    QM_TRY(log_.write(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size())));
    return inner_.hand_over(piece);
  }

 private:
  PieceBuffers& inner_;
  common::PieceTags& tags_;
  common::SpillBuffer& log_;
  std::uint64_t index_ = 0;
};

// A second read's consumer that takes each piece only when its tag is the
// first read's: pieces are checked where they are consumed, which for a
// background consumer is beside the reading, not in its way.
common::PieceConsumer checking(common::PieceTags& tags, const common::SpillBuffer& log,
                               const std::string& name, common::PieceConsumer consume) {
  return [&tags, &log, &name, consume = std::move(consume),
          index = std::uint64_t{0}](std::string_view piece) mutable -> base::Result<void> {
    QM_TRY_ASSIGN(const common::PieceTags::Tag tag, tags.tag(index, piece));
    common::PieceTags::Tag first{};
    QM_TRY_ASSIGN(const std::size_t got,
                  log.read_at(index * first.size(), reinterpret_cast<char*>(first.data()),
                              first.size()));
    if (got != first.size() || tag != first) {
      return changed(name);
    }
    ++index;
    return consume(piece);
  };
}

// Progress is advanced by the reading, as each piece goes on.
class ReportingBuffers final : public PieceBuffers {
 public:
  ReportingBuffers(PieceBuffers& inner, common::Progress& progress, std::uint64_t total)
      : inner_(inner), progress_(progress), total_(total) {}
  char* next() override { return inner_.next(); }
  base::Result<void> hand_over(std::string_view piece) override {
    done_ += piece.size();
    progress_.update(done_, total_);
    return inner_.hand_over(piece);
  }

 private:
  PieceBuffers& inner_;
  common::Progress& progress_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

}  // namespace

TextSource TextSource::resolve(const ArgumentList& args, std::string_view mode_option,
                               std::string_view demo_text) {
  const auto position = find_option(args, mode_option);
  if (!position || *position + 1 >= args.size()) {
    return TextSource(std::string(demo_text));
  }
  const std::string& argument = args[*position + 1];
  if (argument == kStandardInputArgument) {
    return TextSource(File{"standard input", common::InputFile::standard_input(), {}, 0, {}, {}});
  }
  // A path that names nothing, or names a folder, is the text itself; a file
  // that exists must be readable, so that a typing slip in a file's content
  // or permissions is never mistaken for a short literal text.
  const platform::PathKind kind = platform::path_kind(argument);
  if (kind != platform::PathKind::kOther) {
    TextSource literal(argument);
    literal.names_no_file_ = kind == platform::PathKind::kNothing;
    return literal;
  }
  const std::string name = "'" + argument + "'";
  auto input = common::InputFile::open(argument);
  if (!input) {
    return TextSource(unreadable(name, std::move(input.error().message)));
  }
  if (input->is_directory()) {
    return TextSource(argument);
  }
  return TextSource(File{name, std::move(*input), {}, 0, {}, {}});
}

std::uint64_t TextSource::known_size() const {
  if (const auto* text = std::get_if<std::string>(&source_)) {
    return text->size();
  }
  if (const auto* file = std::get_if<File>(&source_)) {
    return file->input.regular_file_size().value_or(0);
  }
  return 0;
}

common::PieceConsumer TextSource::reporting(common::Progress& progress,
                                            common::PieceConsumer consume) const {
  return [&progress, total = known_size(), consume = std::move(consume),
          done = std::uint64_t{0}](std::string_view piece) mutable -> base::Result<void> {
    done += piece.size();
    progress.update(done, total);
    return consume(piece);
  };
}

base::Result<void> TextSource::read(const common::PieceConsumer& consume,
                                      bool keep_for_reread) {
  if (const auto* text = std::get_if<std::string>(&source_)) {
    return consume_string(*text, consume);
  }
  if (const auto* error = std::get_if<base::Error>(&source_)) {
    return *error;
  }
  OwnBuffer own(consume);
  return read_file(own, keep_for_reread, nullptr);
}

base::Result<void> TextSource::read(BackgroundConsumer& consumer, bool keep_for_reread,
                                      common::Progress* progress) {
  if (const auto* text = std::get_if<std::string>(&source_)) {
    // A literal text is short: it is consumed here, and nothing overlaps.
    std::uint64_t done = 0;
    return consume_string(*text, [&](std::string_view piece) -> base::Result<void> {
      if (progress != nullptr) {
        done += piece.size();
        progress->update(done, text->size());
      }
      return consumer.consumer()(piece);
    });
  }
  if (const auto* error = std::get_if<base::Error>(&source_)) {
    return *error;
  }
  auto read = read_file(consumer.buffers(), keep_for_reread, progress);
  if (!read) {
    // Read alone, the text would have met the consumer's failure on an
    // earlier piece first.
    QM_TRY(consumer.finish());
  }
  return read;
}

base::Result<void> TextSource::read_file(PieceBuffers& to, bool keep_for_reread,
                                           common::Progress* progress) {
  File& file = std::get<File>(source_);
  PieceBuffers* buffers = &to;
  std::optional<KeepingBuffers> keeping;
  if (keep_for_reread && !file.input.regular_file_size()) {
    file.kept.emplace(kKeptInMemory);
    buffers = &keeping.emplace(*buffers, *file.kept);
  }
  std::optional<TaggingBuffers> tagging;
  if (file.tags) {
    file.tag_log.emplace(kTagsInMemory);
    buffers = &tagging.emplace(*buffers, *file.tags, *file.tag_log);
  }
  std::optional<ReportingBuffers> reporting;
  if (progress != nullptr) {
    buffers = &reporting.emplace(*buffers, *progress, known_size());
  }
  QM_TRY_ASSIGN(file.size, read_checked(file.input, file.name, *buffers));
  return {};
}

bool TextSource::rereads_in_place() const {
  const auto* file = std::get_if<File>(&source_);
  return std::holds_alternative<std::string>(source_) ||
         (file != nullptr && file->input.regular_file_size().has_value());
}

base::Result<void> TextSource::check_reread() {
  if (auto* file = std::get_if<File>(&source_)) {
    QM_TRY_ASSIGN(auto tags, common::PieceTags::create());
    file->tags.emplace(std::move(tags));
  }
  return {};
}

base::Result<void> TextSource::reread(const common::PieceConsumer& consume) {
  if (const auto* text = std::get_if<std::string>(&source_)) {
    return consume_string(*text, consume);
  }
  File& file = std::get<File>(source_);
  if (file.kept) {
    return file.kept->replay(consume);
  }
  const common::PieceConsumer checked =
      file.tags ? checking(*file.tags, *file.tag_log, file.name, consume) : consume;
  OwnBuffer own(checked);
  return reread_file(own);
}

base::Result<void> TextSource::reread(BackgroundConsumer& consumer) {
  if (std::holds_alternative<std::string>(source_) || std::get<File>(source_).kept) {
    return reread(consumer.consumer());
  }
  File& file = std::get<File>(source_);
  if (file.tags) {
    // Before the first piece: the consumer starts its thread only then.
    consumer.consumer() =
        checking(*file.tags, *file.tag_log, file.name, std::move(consumer.consumer()));
  }
  auto read = reread_file(consumer.buffers());
  if (!read) {
    QM_TRY(consumer.finish());
  }
  return read;
}

base::Result<void> TextSource::reread_file(PieceBuffers& to) {
  File& file = std::get<File>(source_);
  if (auto rewound = file.input.rewind(); !rewound) {
    return unreadable(file.name, std::move(rewound.error().message));
  }
  // With tags, a piece that differs never goes on: the text checked the
  // first time needs no checking again.
  QM_TRY_ASSIGN(const std::uint64_t size,
                read_checked(file.input, file.name, to, !file.tags.has_value()));
  if (size != file.size) {
    return changed(file.name);
  }
  return {};
}

bool looks_like_file_name(std::string_view argument) {
  if (argument.empty() || argument.find_first_of(" \t\r\n\v\f") != std::string_view::npos) {
    return false;
  }
  if (argument.find_first_of("/\\") != std::string_view::npos) {
    return true;
  }
  // A short extension of letters and digits, at least one a letter: a
  // mistyped one ("app.lgo") too, but not a number ("v1.2") nor a longer
  // word after a dot ("Dr.Smith").
  const auto dot = argument.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) {
    return false;
  }
  const std::string_view extension = argument.substr(dot + 1);
  if (extension.empty() || extension.size() > kLongestExtension) {
    return false;
  }
  bool letter = false;
  for (const char c : extension) {
    const auto byte = static_cast<unsigned char>(c);
    if (!common::is_ascii_digit(byte) && !common::is_ascii_letter(byte)) {
      return false;
    }
    letter = letter || common::is_ascii_letter(byte);
  }
  return letter;
}

}  // namespace cli

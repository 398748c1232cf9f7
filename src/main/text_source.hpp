#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "common/input_file.hpp"
#include "common/piece_tags.hpp"
#include "common/progress.hpp"
#include "common/spill.hpp"
#include "main/arguments.hpp"
#include "main/background_consumer.hpp"

namespace cli {

class PieceBuffers;

// The text of a text mode, read in pieces so that its size never decides the
// memory a run takes. Resolved by the [FILE|TEXT] rule: the demonstration
// text when the mode option is the last argument; standard input for "-";
// the file named by the next argument when one exists and is not a folder;
// else that argument itself. A file (or standard input) must hold UTF-8
// text: the first read fails otherwise, naming the input and the cause (for
// malformed UTF-8 the offset of the first bad byte). One thread at a time.
class TextSource {
 public:
  static TextSource resolve(const ArgumentList& args, std::string_view mode_option,
                            std::string_view demo_text);

  // Hands the whole text to `consume`, in order, in pieces that end on
  // character boundaries; the consumer's error stops the read and is returned
  // as it is. A file's content is checked as it goes: when it turns out not
  // to be UTF-8, pieces before the bad byte may already have been consumed,
  // and the caller must drop what it made of them. With `keep_for_reread`, an input
  // that cannot be read twice (a pipe, a terminal) is kept: up to a few
  // megabytes in memory and the rest in a temporary file, which costs as
  // much disk as the input is long.
  base::Result<void> read(const common::PieceConsumer& consume, bool keep_for_reread = false);

  // As read(), with the pieces going to `consumer`, and `progress` (when
  // given) advanced on this thread as they are read. Returns as soon as the
  // whole text has been read and checked, possibly before the consumer is
  // done (BackgroundConsumer::finish waits for it); or at the first failure,
  // the one read() would report: a failure of the consumer on an earlier
  // piece comes before a failure to read or check a later one.
  base::Result<void> read(BackgroundConsumer& consumer, bool keep_for_reread,
                            common::Progress* progress);

  // Whether the text is the argument itself because no file of that name
  // exists (not for a folder, nor for the demonstration text).
  bool names_no_file() const { return names_no_file_; }

  // Whether read() checks the text as UTF-8 before it hands on a piece (a
  // file or standard input; a literal argument is handed on as it is).
  bool checks_utf8() const { return std::holds_alternative<File>(source_); }

  // After a read that succeeded: the same text again, in pieces. A file that
  // has changed in between is an error: found by its size alone, unless
  // check_reread() was called before the read.
  base::Result<void> reread(const common::PieceConsumer& consume);
  // As reread(), the pieces going to `consumer` (see read()); the checks
  // of check_reread() are then made by the consumer, before its own work on
  // each piece, so that a changed piece may be found only by finish().
  base::Result<void> reread(BackgroundConsumer& consumer);

  // The text's length where it is known before reading (a literal text, a
  // regular file), else 0.
  std::uint64_t known_size() const;

  // Whether reread() reads the text again where it lies (a literal text, a
  // regular file) instead of from a copy that read() keeps.
  bool rereads_in_place() const;

  // Makes read() tag each piece of a file, with a key of this object's own
  // (32 bytes for every mebibyte, in memory up to a mebibyte and then on
  // disk), and reread() refuse any piece whose tag differs, before it goes
  // on: a file changed in between is then never taken for the one read
  // first, however it was changed. Fails when no tags can be made.
  base::Result<void> check_reread();

  // `consume` wrapped so that each piece first advances `progress` by its
  // length, measured against the input's size where that is known.
  common::PieceConsumer reporting(common::Progress& progress,
                                  common::PieceConsumer consume) const;

 private:
  struct File {
    std::string name;  // as the error names it
    common::InputFile input;
    std::optional<common::SpillBuffer> kept;
    std::uint64_t size = 0;  // what the first read handed on
    std::optional<common::PieceTags> tags;
    std::optional<common::SpillBuffer> tag_log;  // the first read's tags, in order
  };
  template <typename Source>
  explicit TextSource(Source source) : source_(std::move(source)) {}

  base::Result<void> read_file(PieceBuffers& to, bool keep_for_reread,
                                 common::Progress* progress);
  base::Result<void> reread_file(PieceBuffers& to);

  // The text itself; a file or standard input; or the failure to open one,
  // reported by the first read.
  std::variant<std::string, File, base::Error> source_;
  bool names_no_file_ = false;
};

// Whether a text mode's argument reads as a file name rather than as text:
// no blank, and a path separator or a short extension (up to four letters
// and digits after the last dot, at least one a letter: ".txt", ".log",
// ".wav", a mistyped ".lgo").
bool looks_like_file_name(std::string_view argument);

}  // namespace cli

#include "pci_redactor/edits.hpp"

#include <algorithm>
#include <cstring>

namespace pci_redactor {
namespace {

// An edit is its kind, the length it covers as a base-128 number, and for
// bytes written, those bytes.
constexpr char kKeep = 'k';
constexpr char kSkip = 's';
constexpr char kWrite = 'w';
constexpr std::size_t kLongestHeader = 1 + 10;
constexpr std::size_t kReadAhead = std::size_t{64} << 10;
constexpr std::size_t kOutPiece = std::size_t{1} << 20;

base::Error malformed() { return base::Error("the edits of the text do not fit it"); }

}  // namespace

base::Result<void> EditLog::record(char edit, std::uint64_t size) {
  char header[kLongestHeader];
  std::size_t n = 0;
  header[n++] = edit;
  do {
    const auto low = static_cast<unsigned char>(size & 0x7F);
    size >>= 7;
    header[n++] = static_cast<char>(size != 0 ? low | 0x80 : low);
  } while (size != 0);
  return log_.write(std::string_view(header, n));
}

// Runs of keeps, and runs of skips, are recorded as one edit. Skipped input
// makes no product, so a skip may wait past written bytes; a keep may not.
base::Result<void> EditLog::record_pending(char edit, std::uint64_t& pending) {
  if (pending > 0) {
    QM_TRY(record(edit, pending));
    pending = 0;
  }
  return {};
}

base::Result<void> EditLog::write(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  QM_TRY(record_pending(kKeep, pending_keep_));
  QM_TRY(record(kWrite, bytes.size()));
  product_size_ += bytes.size();
  return log_.write(bytes);
}

base::Result<void> EditLog::keep(std::uint64_t size) {
  QM_TRY(record_pending(kSkip, pending_skip_));
  pending_keep_ += size;
  input_size_ += size;
  product_size_ += size;
  return {};
}

base::Result<void> EditLog::skip(std::uint64_t size) {
  QM_TRY(record_pending(kKeep, pending_keep_));
  pending_skip_ += size;
  input_size_ += size;
  return {};
}

base::Result<void> EditLog::close() {
  QM_TRY(record_pending(kKeep, pending_keep_));
  return record_pending(kSkip, pending_skip_);
}

EditLog::Replay::Replay(const EditLog& log, common::ByteSink& to)
    : log_(log), to_(to), read_(new char[kReadAhead]) {
  // The product buffer grows as it is used: a short product needs no
  // mebibyte, and a long one reaches it after a few doublings, once.
}

EditLog::Replay::~Replay() = default;

// The next edit's kind and length into edit_ and left_; false at the end of
// the log.
// Reads more of the log after what is left unread of read_.
base::Result<void> EditLog::Replay::read_ahead() {
  if (log_offset_ == log_.log_.size()) {
    return {};
  }
  std::memmove(read_.get(), read_.get() + read_at_, read_end_ - read_at_);
  read_end_ -= read_at_;
  read_at_ = 0;
  QM_TRY_ASSIGN(const std::size_t got,
                log_.log_.read_at(log_offset_, read_.get() + read_end_, kReadAhead - read_end_));
  read_end_ += got;
  log_offset_ += got;
  return {};
}

base::Result<bool> EditLog::Replay::next_edit() {
  if (read_end_ - read_at_ < kLongestHeader) {
    QM_TRY(read_ahead());
  }
  if (read_at_ == read_end_) {
    return false;
  }
  edit_ = read_[read_at_++];
  if (edit_ != kKeep && edit_ != kSkip && edit_ != kWrite) {
    return malformed();
  }
  left_ = 0;
  for (int shift = 0;; shift += 7) {
    if (read_at_ == read_end_ || shift > 63) {
      return malformed();
    }
    const auto byte = static_cast<unsigned char>(read_[read_at_++]);
    left_ |= std::uint64_t{byte & 0x7FU} << shift;
    if ((byte & 0x80) == 0) {
      break;
    }
  }
  return true;
}

base::Result<void> EditLog::Replay::emit(std::string_view bytes) {
  if (out_.size() + bytes.size() > kOutPiece) {
    QM_TRY(flush());
    if (bytes.size() >= kOutPiece) {
      return to_.write(bytes);
    }
  }
  out_.append(bytes);
  return {};
}

base::Result<void> EditLog::Replay::flush() {
  if (!out_.empty()) {
    QM_TRY(to_.write(out_));
    out_.clear();
  }
  return {};
}

base::Result<void> EditLog::Replay::feed(std::string_view input) {
  for (;;) {
    if (left_ == 0) {
      if (input.empty()) {
        return {};
      }
      QM_TRY_ASSIGN(const bool more, next_edit());
      if (!more) {
        return malformed();
      }
      continue;
    }
    if (edit_ == kWrite) {
      // Written bytes come from the log, through read_ as the edits do.
      while (left_ > 0) {
        if (read_at_ == read_end_) {
          QM_TRY(read_ahead());
          if (read_at_ == read_end_) {
            return malformed();
          }
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, read_end_ - read_at_));
        QM_TRY(emit(std::string_view(read_.get() + read_at_, n)));
        read_at_ += n;
        left_ -= n;
      }
      continue;
    }
    if (input.empty()) {
      return {};
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
    if (edit_ == kKeep) {
      QM_TRY(emit(input.substr(0, n)));
    }
    input.remove_prefix(n);
    left_ -= n;
  }
}

base::Result<void> EditLog::Replay::finish() {
  // Bytes written after the last of the input are still due.
  for (;;) {
    if (left_ == 0) {
      QM_TRY_ASSIGN(const bool more, next_edit());
      if (!more) {
        break;
      }
    }
    if (edit_ != kWrite) {
      return malformed();
    }
    QM_TRY(feed({}));
  }
  return flush();
}

}  // namespace pci_redactor

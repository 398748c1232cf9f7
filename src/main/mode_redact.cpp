#include <string>

#include "common/spill.hpp"
#include "main/modes.hpp"
#include "pci_redactor/edits.hpp"
#include "pci_redactor/pci_redactor.hpp"

namespace cli {
namespace {

// The counts come before the text, so the sanitized text (or, for a file
// that can be read again, what replaces parts of it) is kept until the
// input ends: this much in memory, the rest in a temporary file.
constexpr std::size_t kSanitizedInMemory = std::size_t{16} << 20;
// A file larger than this is read twice instead: kept whole, the sanitized
// text would take as much disk as the file, and beyond the share of memory
// that the system lets wait unwritten, the disk's speed would set the pace.
// Smaller, a spill costs less than a second read and its checks.
constexpr std::uint64_t kSpilledAtMost = std::uint64_t{1} << 30;

// Redacts the whole text into `sink` (a ByteSink or an EditSink), each
// piece while the next one is read and checked; the counts.
template <typename Sink>
base::Result<pci_redactor::RedactionResult> redact_all(TextSource& source, Sink& sink,
                                                         Console& console) {
  using Pieces = pci_redactor::RedactionStream::Pieces;
  pci_redactor::RedactionStream stream(
      sink, source.checks_utf8() ? Pieces::kValidUtf8 : Pieces::kAnyBytes);
  {
    BackgroundConsumer redact([&](std::string_view piece) { return stream.push(piece); });
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY(source.read(redact, /*keep_for_reread=*/false, &progress));
    QM_TRY(redact.finish());
  }
  QM_TRY(stream.finish());
  return stream.counts();
}

// The report's head, the counts; then the product is opened, when it goes
// elsewhere.
base::Result<void> print_counts(const pci_redactor::RedactionResult& result,
                                  Console& console) {
  std::ostream& out = console.out;
  out << "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7] Executing PCI-DSS & "
         "Data Redaction Scan...\n";
  out << "   \xE2\x94\x9C\xE2\x94\x80 Cards Redacted:    " << result.cards_redacted << "\n"
      << "   \xE2\x94\x9C\xE2\x94\x80 CVVs Redacted:     " << result.cvvs_redacted << "\n"
      << "   \xE2\x94\x9C\xE2\x94\x80 Aadhaars Redacted: " << result.aadhaars_redacted
      << "\n"
      << "   \xE2\x94\x9C\xE2\x94\x80 PANs Redacted:     " << result.pans_redacted << "\n";
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
  }
  return {};
}

// Where the sanitized text goes, after the counts.
std::ostream& sanitized_text_stream(Console& console) {
  if (console.product != nullptr) {
    return console.product->stream();
  }
  console.out << "\n\xF0\x9F\x93\x84 Sanitized Text Output:\n";
  return console.out;
}

base::Result<void> finish_report(Console& console) {
  if (console.product == nullptr) {
    console.out << "\n\n";
  }
  return {};
}

// A stream as a sink. A failed write stops the work with an error that the
// caller drops: the stream keeps its own, which is reported when the run
// ends.
class StreamSink final : public common::ByteSink {
 public:
  explicit StreamSink(std::ostream& to) : to_(to) {}
  base::Result<void> write(std::string_view bytes) override {
    to_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!to_) {
      return base::Error("the output failed");
    }
    return {};
  }

 private:
  std::ostream& to_;
};

}  // namespace

// Each piece of the second read is checked against the first
// (check_reread), so a file changed in between stops the run before any of
// its new text is printed.
base::Result<void> run_redact_in_place(TextSource& source, Console& console) {
  pci_redactor::EditLog edits(kSanitizedInMemory);
  QM_TRY_ASSIGN(const pci_redactor::RedactionResult counts, redact_all(source, edits, console));
  QM_TRY(edits.close());
  QM_TRY(print_counts(counts, console));
  std::ostream& to = sanitized_text_stream(console);
  StreamSink sink(to);
  pci_redactor::EditLog::Replay replay(edits, sink);
  base::Result<void> copied = [&]() -> base::Result<void> {
    // The file is read and checked while the text is made and written.
    BackgroundConsumer write([&](std::string_view piece) { return replay.feed(piece); });
    QM_TRY(source.reread(write));
    QM_TRY(write.finish());
    return replay.finish();
  }();
  if (!copied) {
    return to ? std::move(copied) : base::Result<void>{};
  }
  return finish_report(console);
}

base::Result<void> run_redact_mode(const ArgumentList& args, std::size_t, Console& console) {
  TextSource source = resolve_text_input(args, "--redact", kRedactDemoText, console);
  // Without libcrypto for the checks, a spill it is, whatever the size.
  if (source.known_size() > kSpilledAtMost && source.rereads_in_place() &&
      source.check_reread()) {
    return run_redact_in_place(source, console);
  }
  // The sanitized text is kept until the input ends, in memory and then in
  // a temporary file.
  common::SpillBuffer sanitized(kSanitizedInMemory);
  QM_TRY_ASSIGN(const pci_redactor::RedactionResult counts,
                redact_all(source, sanitized, console));
  QM_TRY(print_counts(counts, console));
  QM_TRY(sanitized.copy_to(sanitized_text_stream(console)));
  return finish_report(console);
}

}  // namespace cli

#include "main/modes.hpp"

namespace cli {

base::Result<common::KeywordHits> scan_for_keywords(TextSource& source,
                                                      std::span<const std::string_view> keywords,
                                                      Console& console) {
  common::KeywordScanner scanner(keywords);
  {
    // The scan runs beside the reading and checking of the input.
    BackgroundConsumer scan([&](std::string_view piece) -> base::Result<void> {
      scanner.feed(piece);
      return {};
    });
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY(source.read(scan, /*keep_for_reread=*/false, &progress));
    QM_TRY(scan.finish());
  }
  return scanner.hits();
}

}  // namespace cli

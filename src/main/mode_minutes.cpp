/*
 * Scans the text input for the minutes keywords and builds board minutes from the hits, a title
 * and the current time, for the product or the console.
 */
#include <chrono>
#include <string>

#include "main/modes.hpp"
#include "minutes/minutes.hpp"

namespace cli {

base::Result<void> run_minutes_mode(const ArgumentList& args, std::size_t, Console& console) {
  const std::string title = option_value(args, "--title").value_or(std::string(kDefaultTitle));
  TextSource source = resolve_text_input(args, "--minutes", kMinutesDemoText, console);
  QM_TRY_ASSIGN(const auto hits, scan_for_keywords(source, minutes::minutes_keywords(), console));
  const auto minutes = minutes::build_board_minutes(
      title, hits, std::chrono::system_clock::now());
  if (console.product != nullptr) {
    // Opening waits until the scan is done: an unreadable input returns earlier and leaves the
    // product as it was.
    QM_TRY(open_product(console));
    console.product->stream() << minutes::render_board_minutes(minutes);
    return {};
  }
  console.out << minutes::render_board_minutes(minutes) << "\n";
  return {};
}

}  // namespace cli

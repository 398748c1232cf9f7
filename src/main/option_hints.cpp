/*
 * Matches arguments against the known options by edit distance and writes a hint for each near
 * miss. hint_mistyped_options passes each argument after the program path to intended_option,
 * which passes over plain text and exact options, then keeps the nearest option whose length
 * tolerates the distance. Nothing is stored between calls, and the arguments are left as they
 * were.
 */
#include "main/option_hints.hpp"

#include <algorithm>
#include <vector>

#include "common/ascii.hpp"

namespace cli {
namespace {

// The farthest an argument may lie from an option of `length` bytes (dashes
// included) and still be taken for it.
std::size_t tolerance(std::size_t length) {
  // "-h" allows no edit, only a change of letter case; "--srt" allows one edit and "--medical"
  // two.
  if (length <= 2) {
    return 0;
  }
  return length <= 5 ? 1 : 2;
}

bool has_blank(std::string_view text) {
  return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

}  // namespace

std::size_t option_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment over three rows: the one before the previous is
  // what a swap of two neighbours looks back to.
  const auto lower = [](char c) { return common::ascii_lower(static_cast<unsigned char>(c)); };
  std::vector<std::size_t> before(b.size() + 1);
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    previous[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      current[j] =
          std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      // "--rst" against "--srt" costs 1 here; as two replacements it would cost 2, more than an
      // option of five bytes tolerates.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: the finished row becomes previous, and current gets the oldest one, whose
    // stale values the next pass overwrites.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string_view> intended_option(std::string_view argument,
                                                std::span<const std::string_view> options) {
  if (argument.size() < 2 || argument.front() != '-' || has_blank(argument) ||
      std::find(options.begin(), options.end(), argument) != options.end()) {
    return std::nullopt;
  }
  // Without "=", find gives npos and substr keeps the whole argument; "--srt=a.wav" is compared as
  // "--srt".
  const std::string_view name = argument.substr(0, argument.find('='));
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const std::string_view option : options) {
    const std::size_t distance = option_distance(name, option);
    // The strict comparison keeps the earlier option on a tie.
    if (distance <= tolerance(option.size()) && (!best || distance < best_distance)) {
      best = option;
      best_distance = distance;
    }
  }
  return best;
}

void hint_mistyped_options(const ArgumentList& args, std::span<const std::string_view> options,
                           std::ostream& err) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (const auto option = intended_option(args[i], options)) {
      err << "\xF0\x9F\x92\xA1 Unknown option '" << args[i] << "'; did you mean " << *option
          << "?\n";
    }
  }
}

}  // namespace cli

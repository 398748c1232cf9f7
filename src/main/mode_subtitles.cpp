/*
 * Writes subtitles for the input file named on the command line, as SubRip or WebVTT. Both modes
 * share one body and differ only in option name, default path and format.
 */
#include <string>

#include "main/modes.hpp"
#include "subtitles/subtitles.hpp"

namespace cli {
namespace {

base::Result<void> run_subtitle_mode(const ArgumentList& args, std::size_t next,
                                       Console& console, std::string_view option,
                                       std::string_view default_path,
                                       subtitles::SubtitleFormat format) {
  // The path is the argument at `next`: with two arguments and `next` 2, the option came last and
  // nothing follows it.
  if (next >= args.size()) {
    console.err << "\xE2\x9D\x8C Missing input file path for " << option << "\n";
    return {};
  }
  // A product chosen by the caller takes the place of the default path. It is handed over without
  // open_product, unlike in the modes that write to its stream themselves.
  if (console.product != nullptr) {
    return subtitles::generate_subtitles(args[next], *console.product, format, console.out);
  }
  common::OutputFile file(std::string(default_path),
                          common::StandardStreams{&console.out, &console.err});
  return subtitles::generate_subtitles(args[next], file, format, console.out);
}

}  // namespace

base::Result<void> run_srt_mode(const ArgumentList& args, std::size_t next, Console& console) {
  return run_subtitle_mode(args, next, console, "--srt", kDefaultSrtPath,
                           subtitles::SubtitleFormat::kSubRip);
}

base::Result<void> run_vtt_mode(const ArgumentList& args, std::size_t next, Console& console) {
  return run_subtitle_mode(args, next, console, "--vtt", kDefaultVttPath,
                           subtitles::SubtitleFormat::kWebVtt);
}

}  // namespace cli

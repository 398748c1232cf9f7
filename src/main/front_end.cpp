#include "main/front_end.hpp"

#include <string>
#include <string_view>

#include "common/build_settings.hpp"
#include "common/utf8.hpp"
#include "main/modes.hpp"
#include "main/usage.hpp"

namespace cli {
namespace {

struct ModeEntry {
  std::string_view option;
  ModeHandler handler;
};

// Tested in this order; the first option present decides the run, wherever
// it stands on the command line.
constexpr ModeEntry kModes[] = {
    {"--srt", &run_srt_mode},         {"--vtt", &run_vtt_mode},
    {"--medical", &run_medical_mode}, {"--legal", &run_legal_mode},
    {"--minutes", &run_minutes_mode}, {"--redact", &run_redact_mode},
    {"--diarize", &run_diarize_mode}, {"--dictate", &run_dictate_mode},
    {"--mcp", &run_mcp_mode},
};

// The version line answers alone, without the banner, so that scripts can
// read it; help and every mode option take precedence, so each of their runs
// stays exactly as it was.
bool asks_for_version_only(const ArgumentList& args) {
  if (!find_option(args, "--version") && !find_option(args, "-V")) {
    return false;
  }
  if (find_option(args, "-h") || find_option(args, "--help")) {
    return false;
  }
  for (const auto& mode : kModes) {
    if (find_option(args, mode.option)) {
      return false;
    }
  }
  return true;
}

}  // namespace

common::Result<void> dispatch_mode(const ArgumentList& args, Console& console) {
  if (args.empty() || find_option(args, "-h") || find_option(args, "--help")) {
    print_usage(console.out);
    return {};
  }
  for (const auto& mode : kModes) {
    if (const auto position = find_option(args, mode.option)) {
      return mode.handler(args, *position + 1, console);
    }
  }
  print_usage(console.out);
  return {};
}

common::Result<void> run_front_end(const ArgumentList& args, Console& console) {
  if (asks_for_version_only(args)) {
    console.out << "quillmere_transcriber " << common::build_version() << "\n";
    return {};
  }
  print_banner(console.out);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!common::is_valid_utf8(args[i])) {
      return common::Error("command-line argument " + std::to_string(i) +
                           " is not valid UTF-8 text");
    }
  }
  return dispatch_mode(args, console);
}

}  // namespace cli

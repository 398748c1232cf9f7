#include "main/front_end.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_settings.hpp"
#include "common/utf8.hpp"
#include "main/format_option.hpp"
#include "main/modes.hpp"
#include "main/option_hints.hpp"
#include "main/usage.hpp"

namespace cli {
namespace {

constexpr std::string_view kStandardOutputPath = "-";
constexpr std::string_view kStandardOutputName = "standard output";

struct ModeEntry {
  std::string_view option;
  ModeHandler handler;
  // What the completion line calls the product written to --out; empty for
  // the subtitle modes, which always write a file and print their own.
  std::string_view product;
};

// Tested in this order; the first option present decides the run, wherever
// it stands on the command line.
constexpr ModeEntry kModes[] = {
    {"--srt", &run_srt_mode, ""},
    {"--vtt", &run_vtt_mode, ""},
    {"--medical", &run_medical_mode, "Clinical note"},
    {"--legal", &run_legal_mode, "Testimony record"},
    {"--minutes", &run_minutes_mode, "Minutes"},
    {"--redact", &run_redact_mode, "Sanitized text"},
    {"--diarize", &run_diarize_mode, "Diarization timeline"},
    {"--dictate", &run_dictate_mode, "Dictation transcript"},
    {"--mcp", &run_mcp_mode, "Voice payload"},
    // After every older mode, so that each of their command lines keeps its
    // meaning even with --transcribe among its arguments.
    {"--transcribe", &run_transcribe_mode, "Transcript"},
};

// Every option besides the mode options, for the hints on mistyped ones.
constexpr std::string_view kOtherOptions[] = {
    "-h",           "--help",    "-V",      "--version",   "--out",
    "--patient-id", "--case-no", "--title", kFormatOption, "--file-id",
    "--speakers",
};

// A mistyped option is ignored, as any argument that matches nothing; a hint
// on standard error keeps it from passing unnoticed, while standard output
// and the status stay what they would be.
void hint_mistyped(const ArgumentList& args, std::ostream& err) {
  std::vector<std::string_view> options;
  for (const auto& mode : kModes) {
    options.push_back(mode.option);
  }
  options.insert(options.end(), std::begin(kOtherOptions), std::end(kOtherOptions));
  hint_mistyped_options(args, options, err);
}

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

const ModeEntry* chosen_mode(const ArgumentList& args) {
  if (args.empty() || find_option(args, "-h") || find_option(args, "--help")) {
    return nullptr;
  }
  for (const auto& mode : kModes) {
    if (find_option(args, mode.option)) {
      return &mode;
    }
  }
  return nullptr;
}

std::ostream& status_stream(const ArgumentList& args, const common::StandardStreams& streams) {
  return product_on_standard_output(args) ? *streams.err : *streams.out;
}

}  // namespace

base::Result<void> open_product(Console& console) {
  if (console.product == nullptr) {
    return {};
  }
  if (auto opened = console.product->open(); !opened) {
    return std::move(opened.error()).context("Failed to write '" + console.product->name() + "'");
  }
  console.product_opened = true;
  return {};
}

bool product_on_standard_output(const ArgumentList& args) {
  return chosen_mode(args) != nullptr && option_value(args, "--out") == kStandardOutputPath;
}

base::Result<void> dispatch_mode(const ArgumentList& args,
                                   const common::StandardStreams& streams) {
  const ModeEntry* mode = chosen_mode(args);
  if (mode == nullptr) {
    print_usage(*streams.out);
    return {};
  }
  Console console{status_stream(args, streams), *streams.err};
  std::optional<common::OutputFile> product;
  if (const auto out = option_value(args, "--out")) {
    if (*out == kStandardOutputPath) {
      product.emplace(*streams.out, std::string(kStandardOutputName));
    } else {
      // A path that names this process's standard output or error
      // (/dev/stdout, /dev/stderr) is written through these streams, in
      // order with the status lines.
      product.emplace(*out, streams);
    }
    console.product = &*product;
  }
  const std::size_t next = *find_option(args, mode->option) + 1;
  QM_TRY(mode->handler(args, next, console));
  if (product && console.product_opened) {
    if (auto committed = product->commit(); !committed) {
      return std::move(committed.error()).context("Failed to write '" + product->name() + "'");
    }
    if (!mode->product.empty()) {
      console.out << "\xE2\x9C\x85 " << mode->product << " written -> " << product->name()
                  << "\n";
    }
  }
  return {};
}

base::Result<void> run_front_end(const ArgumentList& args,
                                   const common::StandardStreams& streams) {
  if (asks_for_version_only(args)) {
    *streams.out << "quillmere_transcriber " << common::build_version() << "\n";
    hint_mistyped(args, *streams.err);
    return {};
  }
  print_banner(status_stream(args, streams));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!common::is_valid_utf8(args[i])) {
      return base::Error("command-line argument " + std::to_string(i) +
                           " is not valid UTF-8 text");
    }
  }
  hint_mistyped(args, *streams.err);
  return dispatch_mode(args, streams);
}

}  // namespace cli

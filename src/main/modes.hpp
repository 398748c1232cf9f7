#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "common/keywords.hpp"
#include "main/front_end.hpp"

// One handler per mode option. `next` is the position right after the mode
// option's first occurrence; it equals args.size() when the option is last.
// Each handler reads only the arguments its mode uses.
namespace cli {

// Which of `keywords` occur in the text of `source`, scanned beside its
// reading and checking, with progress on the console's standard error.
base::Result<common::KeywordHits> scan_for_keywords(TextSource& source,
                                                      std::span<const std::string_view> keywords,
                                                      Console& console);

// The text of a text mode by TextSource::resolve. An argument taken as the
// text because no file of that name exists, though it reads as a file name,
// gets a notice on the console's standard error: a mistyped name would
// otherwise pass for a short text.
TextSource resolve_text_input(const ArgumentList& args, std::string_view mode_option,
                              std::string_view demo_text, Console& console);

using ModeHandler = base::Result<void> (*)(const ArgumentList& args, std::size_t next,
                                             Console& console);

base::Result<void> run_srt_mode(const ArgumentList& args, std::size_t next, Console& console);
base::Result<void> run_vtt_mode(const ArgumentList& args, std::size_t next, Console& console);
base::Result<void> run_medical_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
base::Result<void> run_legal_mode(const ArgumentList& args, std::size_t next,
                                    Console& console);
base::Result<void> run_minutes_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
base::Result<void> run_redact_mode(const ArgumentList& args, std::size_t next,
                                     Console& console);
// What run_redact_mode does with a large file: only what the redaction
// replaces is kept, and the sanitized text is made from a second read of
// `source` (which TextSource::rereads_in_place(), and whose check_reread()
// succeeded), checked against the first.
base::Result<void> run_redact_in_place(TextSource& source, Console& console);
base::Result<void> run_diarize_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
base::Result<void> run_dictate_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
base::Result<void> run_mcp_mode(const ArgumentList& args, std::size_t next, Console& console);
base::Result<void> run_transcribe_mode(const ArgumentList& args, std::size_t next,
                                         Console& console);

}  // namespace cli

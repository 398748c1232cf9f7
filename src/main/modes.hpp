#pragma once

#include <cstddef>

#include "common/result.hpp"
#include "main/front_end.hpp"

// One handler per mode option. `next` is the position right after the mode
// option's first occurrence; it equals args.size() when the option is last.
// Each handler reads only the arguments its mode uses.
namespace cli {

using ModeHandler = common::Result<void> (*)(const ArgumentList& args, std::size_t next,
                                             Console& console);

common::Result<void> run_srt_mode(const ArgumentList& args, std::size_t next, Console& console);
common::Result<void> run_vtt_mode(const ArgumentList& args, std::size_t next, Console& console);
common::Result<void> run_medical_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
common::Result<void> run_legal_mode(const ArgumentList& args, std::size_t next,
                                    Console& console);
common::Result<void> run_minutes_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
common::Result<void> run_redact_mode(const ArgumentList& args, std::size_t next,
                                     Console& console);
common::Result<void> run_diarize_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
common::Result<void> run_dictate_mode(const ArgumentList& args, std::size_t next,
                                      Console& console);
common::Result<void> run_mcp_mode(const ArgumentList& args, std::size_t next, Console& console);

}  // namespace cli

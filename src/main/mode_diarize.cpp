#include "main/modes.hpp"

namespace cli {

common::Result<void> run_diarize_mode(const ArgumentList& args, std::size_t next,
                                      Console& console) {
  if (next >= args.size()) {
    console.err << "\xE2\x9D\x8C Missing input WAV audio file for --diarize\n";
    return {};
  }
  return mode_not_available("--diarize");
}

}  // namespace cli

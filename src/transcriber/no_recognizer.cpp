#include "transcriber/recognizer.hpp"

// Builds without pocketsphinx (the Windows cross build for now) still offer
// --transcribe, and say why it cannot run.
namespace transcriber {

bool recognizer_available() { return false; }

base::Result<std::unique_ptr<Recognizer>> open_recognizer(const Model&) {
  return base::Error(
      "speech recognition is not part of this build (it was built without pocketsphinx)");
}

}  // namespace transcriber

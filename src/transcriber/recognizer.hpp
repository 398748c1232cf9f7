#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace transcriber {

// The rate every recogniser takes its samples at.
constexpr std::uint32_t kSampleRate = 16000;

// One word as the recogniser heard it, before any formatting.
struct RecognizedWord {
  std::string text;  // lower case, as in the recogniser's dictionary
  std::uint64_t start_ms = 0;  // from the start of the samples decoded
  std::uint64_t end_ms = 0;
  float confidence = 0.0F;  // posterior probability, 0 to 1
};

// A speech recogniser: 16 kHz mono samples of one utterance in, words out.
// One object per thread; several objects may decode at once.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // The words of `samples` (16-bit, 16 kHz, mono) taken as one whole
  // utterance, in time order; fillers and silences left out. Fails only when
  // the engine itself fails.
  virtual base::Result<std::vector<RecognizedWord>> decode(
      std::span<const std::int16_t> samples) = 0;
};

// Where to look for the model, in this order: `explicit_dir` alone when it is
// not empty (--model), otherwise `model/` beside the executable and the
// system's installed model.
struct ModelSearch {
  std::string explicit_dir;
  std::string executable_dir;
};

// A model folder that was found complete and readable.
struct Model {
  std::string dir;
};

// The first complete, readable model of `search`. Fails naming every place
// looked at, and with a message saying so when this build has no recogniser.
base::Result<Model> find_model(const ModelSearch& search);

// A recogniser over `model`. Fails when the engine cannot load it, or when
// this build has no recogniser. Any thread may call it.
base::Result<std::unique_ptr<Recognizer>> open_recognizer(const Model& model);

// Whether this build has a recogniser at all.
bool recognizer_available();

}  // namespace transcriber

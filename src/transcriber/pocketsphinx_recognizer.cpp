#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <string>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "transcriber/recognizer.hpp"

namespace transcriber {
namespace {

// The engine reports on its own log, which would land on our standard error
// by default; nothing of it may reach the user. Its messages go to a callback
// that drops them; the settings table that ps_init prints bypasses the
// callback and goes to the log file, which -logfn points at the null device.
// Both settings are the library's own, process-wide.
void drop_log_message(void*, err_lvl_t, const char*, ...) {}

void silence_engine_log() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_callback(&drop_log_message, nullptr); });
}

// Fillers and silences, which are no words of the transcript: "<s>", "<sil>",
// "[NOISE]" and the like.
bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// "read(2)" names the second pronunciation of "read".
std::string_view without_variant(std::string_view word) {
  if (!word.empty() && word.back() == ')') {
    const auto open = word.rfind('(');
    if (open != std::string_view::npos && open > 0) {
      return word.substr(0, open);
    }
  }
  return word;
}

class PocketsphinxRecognizer final : public Recognizer {
 public:
  PocketsphinxRecognizer(ps_decoder_t* decoder, int frame_rate)
      : decoder_(decoder), frame_rate_(frame_rate) {}
  PocketsphinxRecognizer(const PocketsphinxRecognizer&) = delete;
  PocketsphinxRecognizer& operator=(const PocketsphinxRecognizer&) = delete;
  ~PocketsphinxRecognizer() override { ps_free(decoder_); }

  base::Result<std::vector<RecognizedWord>> decode(
      std::span<const std::int16_t> samples) override {
    std::vector<RecognizedWord> words;
    if (samples.empty()) {
      return words;
    }
    // A new stream for every utterance: the engine's noise and silence
    // estimate otherwise carries over from whatever this decoder heard last,
    // and segments go to whichever thread is free, so the same recording
    // would give other words and times from run to run.
    if (ps_start_stream(decoder_) < 0 || ps_start_utt(decoder_) < 0) {
      return base::Error("the recogniser could not start an utterance");
    }
    // Taken as one whole utterance, the cepstral mean is that of the segment
    // itself; in pieces, the first frames would be decoded with the model's
    // stock mean, which is far from real recordings.
    const int processed = ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, TRUE);
    if (ps_end_utt(decoder_) < 0 || processed < 0) {
      return base::Error("the recogniser failed on a segment");
    }
    logmath_t* logmath = ps_get_logmath(decoder_);
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
      const char* text = ps_seg_word(seg);
      if (text == nullptr || is_filler(text)) {
        continue;
      }
      int first = 0;
      int last = 0;
      ps_seg_frames(seg, &first, &last);
      int32 acoustic = 0;
      int32 language = 0;
      int32 backoff = 0;
      const int32 posterior = ps_seg_prob(seg, &acoustic, &language, &backoff);
      RecognizedWord word;
      word.text = std::string(without_variant(text));
      word.start_ms = frame_ms(first);
      word.end_ms = std::max(word.start_ms, frame_ms(last + 1));
      word.confidence =
          std::clamp(static_cast<float>(logmath_exp(logmath, posterior)), 0.0F, 1.0F);
      words.push_back(std::move(word));
    }
    return words;
  }

 private:
  std::uint64_t frame_ms(int frame) const {
    return frame <= 0 ? 0
                      : static_cast<std::uint64_t>(frame) * 1000U /
                            static_cast<std::uint64_t>(frame_rate_);
  }

  ps_decoder_t* decoder_;
  int frame_rate_;
};

}  // namespace

bool recognizer_available() { return true; }

base::Result<std::unique_ptr<Recognizer>> open_recognizer(const Model& model) {
  // The engine keeps one log file for the whole process: each start opens
  // the -logfn file and closes the one before, so two decoders started at
  // once close one FILE twice and break the C library's list of open files
  // (a run hung for good that way). Decoders are therefore started one at a
  // time; they decode side by side afterwards.
  static std::mutex starting;
  const std::lock_guard lock(starting);
  silence_engine_log();
  // The engine opens its files with fopen(), which on Windows reads names in
  // the ANSI code page: a folder named in any other characters (a user's
  // name, say) is given by a name it can open.
  const std::string dir = platform::path_for_narrow_library(model.dir);
  if (dir.empty()) {
    return base::Error("the recogniser cannot open files in '" + model.dir +
                         "': this system gives its name no form the engine can use");
  }
  const std::string hmm = dir + "/en-us";
  const std::string lm = dir + "/en-us.lm.bin";
  const std::string dict = dir + "/cmudict-en-us.dict";
  // The model's feat.params sets the front end (-cmn batch among others) and
  // overrides what is given here. -bestpath gives the posteriors that the
  // confidences are made of; without it they are all zero.
  //
  // Speed, measured beside the word error rate on read and synthetic speech,
  // clean and noisy: no second, flat-lexicon pass (-fwdflat), at most 3000
  // active HMMs a frame (-maxhmmpf: the tree search's pruning took most of
  // the time) and two Gaussians a senone instead of four (-topn) together
  // take less than half the CPU time, and the read speech lost fewer words;
  // synthetic voices lost a few more. Narrower beams and scoring every second
  // frame (-ds 2) cost far more accuracy than they saved.
  //
  // -compallsen scores every Gaussian codebook on every frame. Otherwise the
  // codebooks the search leaves idle keep their ranking from the last frame
  // this decoder saw, which belongs to whatever segment it decoded before,
  // and the same recording came out slightly differently from run to run.
  // It costs about a sixth more CPU time.
  cmd_ln_t* config = cmd_ln_init(
      nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
      "-bestpath", "yes", "-fwdflat", "no", "-maxhmmpf", "3000", "-topn", "2", "-compallsen",
      "yes", "-logfn", platform::null_device_path(), static_cast<const char*>(nullptr));
  if (config == nullptr) {
    return base::Error("the recogniser rejected its settings");
  }
  ps_decoder_t* decoder = ps_init(config);
  const int frame_rate = cmd_ln_int32_r(config, "-frate");
  cmd_ln_free_r(config);
  if (decoder == nullptr) {
    return base::Error("the recogniser could not load the model in '" + model.dir + "'");
  }
  return std::unique_ptr<Recognizer>(
      std::make_unique<PocketsphinxRecognizer>(decoder, frame_rate > 0 ? frame_rate : 100));
}

}  // namespace transcriber

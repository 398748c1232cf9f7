#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/input_file.hpp"
#include "transcriber/recognizer.hpp"

namespace transcriber {
namespace {

// Where Debian's pocketsphinx-en-us package puts the model.
constexpr std::string_view kSystemModelDir = "/usr/share/pocketsphinx/model/en-us";

// The files a model folder must hold, relative to it: the acoustic model,
// the language model and the pronunciation dictionary.
constexpr std::array<std::string_view, 9> kModelFiles = {
    "en-us/mdef",          "en-us/means",    "en-us/variances",
    "en-us/transition_matrices", "en-us/noisedict", "en-us/feat.params",
    "en-us/sendump",       "en-us.lm.bin",   "cmudict-en-us.dict",
};

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/' && path.back() != '\\') {
    path += '/';
  }
  path += name;
  return path;
}

// Empty when every file of the model can be opened and read; otherwise why
// not, for the first that cannot.
std::string check_model_dir(const std::string& dir) {
  for (const std::string_view name : kModelFiles) {
    const std::string path = join(dir, name);
    auto input = common::InputFile::open(path);
    if (!input) {
      return path + ": " + input.error().message;
    }
    unsigned char byte = 0;
    auto read = input->read_some(&byte, 1);
    if (!read) {
      return path + ": " + read.error().message;
    }
    if (*read == 0) {
      return path + ": the file is empty";
    }
  }
  return {};
}

}  // namespace

base::Result<Model> find_model(const ModelSearch& search) {
  if (!recognizer_available()) {
    return base::Error(
        "speech recognition is not part of this build (it was built without "
        "pocketsphinx)");
  }
  std::vector<std::string> places;
  if (!search.explicit_dir.empty()) {
    places.push_back(search.explicit_dir);
  } else {
    if (!search.executable_dir.empty()) {
      places.push_back(join(search.executable_dir, "model"));
    }
    places.emplace_back(kSystemModelDir);
  }
  std::vector<std::string> reasons;
  for (const std::string& dir : places) {
    std::string reason = check_model_dir(dir);
    if (reason.empty()) {
      return Model{dir};
    }
    reasons.push_back(std::move(reason));
  }
  std::string message = "no readable speech model found; looked in ";
  for (std::size_t i = 0; i < places.size(); ++i) {
    message += (i == 0 ? "'" : ", '") + places[i] + "'";
  }
  if (search.explicit_dir.empty()) {
    message += " (install the Debian package pocketsphinx-en-us, or give --model DIR)";
  }
  return base::Error(std::move(message), std::move(reasons));
}

}  // namespace transcriber

#pragma once

// Word error rate by alignment: the least substitutions, insertions and
// deletions that turn the hypothesis into the reference.

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace speech_test {

// Lower case, letters, digits and apostrophes only, split at everything else.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

inline std::size_t word_errors(const std::vector<std::string>& reference,
                               const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0U : 1U)});
      diagonal = above;
    }
  }
  return row[hypothesis.size()];
}

}  // namespace speech_test

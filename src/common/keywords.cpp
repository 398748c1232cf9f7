#include "common/keywords.hpp"

#include "common/text.hpp"

namespace common {

KeywordText::KeywordText(std::string_view text) : lowered_(to_lower(text)) {}

bool KeywordText::contains(std::string_view keyword) const {
  return lowered_.find(keyword) != std::string::npos;
}

bool KeywordText::contains_any(std::initializer_list<std::string_view> keywords) const {
  for (const auto keyword : keywords) {
    if (contains(keyword)) {
      return true;
    }
  }
  return false;
}

}  // namespace common

#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// The keyword test of the document formatters: the text is lower-cased once
// with the default full mapping, and a keyword occurs when its bytes appear
// anywhere in that copy, inside longer words included ("bp" in "subpoena").
// Keywords must be lower-case ASCII. Immutable once built; safe to share
// between threads.
class KeywordText {
 public:
  explicit KeywordText(std::string_view text);

  bool contains(std::string_view keyword) const;
  bool contains_any(std::initializer_list<std::string_view> keywords) const;

 private:
  std::string lowered_;
};

}  // namespace common

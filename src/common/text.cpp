/*
 * Changes letter case and trims white space in UTF-8 text with ICU. to_lower() and to_upper()
 * differ only in the ICU function they hand to map_case(), which maps the text chunk by chunk into
 * one string; capitalize_first() sends just the first character through to_upper(). Failures are
 * not reported: text that ICU cannot map is returned as it was. trim_white_space() returns a view
 * into its argument, which must outlive the result.
 */
#include "common/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace common {
namespace {

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*,
                                 int32_t, UErrorCode*);

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// ICU lengths are 32-bit. Splits longer input at a code point boundary,
// preferring a line break or space so that context-dependent mappings (final
// sigma) see whole words.
std::size_t chunk_end(std::string_view s, std::size_t from) {
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  if (s.size() - from <= kMaxChunk) {
    return s.size();
  }
  std::size_t end = from + kMaxChunk;
  // Looks back over at most 4096 bytes and cuts just after the separator, which stays with the
  // earlier chunk.
  for (std::size_t i = end; i > end - 4096; --i) {
    if (s[i - 1] == '\n' || s[i - 1] == ' ') {
      return i;
    }
  }
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that starts
  // it.
  while (end > from && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
  }
  return end;
}

std::string map_case(std::string_view utf8, CaseFunction function) {
  std::string out;
  if (utf8.empty()) {
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) {
    return std::string(utf8);
  }
  out.reserve(utf8.size());
  for (std::size_t from = 0; from < utf8.size();) {
    const std::size_t to = chunk_end(utf8, from);
    const auto in_length = static_cast<int32_t>(to - from);
    const std::size_t offset = out.size();
    // Most text keeps its length; grow once when a mapping lengthens it.
    std::size_t capacity = static_cast<std::size_t>(in_length) + 16;
    for (;;) {
      out.resize(offset + capacity);
      // ICU functions do nothing when handed a failed status, so the overflow must be cleared
      // before the retry.
      status = U_ZERO_ERROR;
      const int32_t written =
          function(map.get(), out.data() + offset, static_cast<int32_t>(capacity),
                   utf8.data() + from, in_length, &status);
      // On overflow ICU returns the full length needed, so the second pass fits. Ten "ΐ" are 20
      // bytes and get room for 36, but their upper case takes 60.
      if (status == U_BUFFER_OVERFLOW_ERROR && written > 0 &&
          static_cast<std::size_t>(written) > capacity) {
        capacity = static_cast<std::size_t>(written);
        continue;
      }
      if (U_FAILURE(status)) {
        // Drops any partial output, then keeps this chunk unmapped.
        out.resize(offset);
        out.append(utf8.substr(from, to - from));
      } else {
        out.resize(offset + static_cast<std::size_t>(written));
      }
      break;
    }
    from = to;
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  return map_case(utf8, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view utf8) {
  return map_case(utf8, &ucasemap_utf8ToUpper);
}

std::string capitalize_first(std::string_view utf8) {
  if (utf8.empty()) {
    return std::string();
  }
  int32_t end = 0;
  UChar32 c;
  const auto length =
      static_cast<int32_t>(std::min<std::size_t>(utf8.size(), 4));
  // Moves `end` past the first character, at most four bytes. For "ßa" it becomes 2, and "SS" plus
  // the untouched "a" give "SSa".
  U8_NEXT(utf8.data(), end, length, c);
  std::string out = to_upper(utf8.substr(0, static_cast<std::size_t>(end)));
  out.append(utf8.substr(static_cast<std::size_t>(end)));
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  const auto* data = reinterpret_cast<const uint8_t*>(utf8.data());
  // Offsets beyond INT32_MAX never hold white space worth trimming from the
  // middle of a huge text; the scans stop at the first other character anyway.
  const int64_t size = static_cast<int64_t>(utf8.size());
  int64_t begin = 0;
  while (begin < size) {
    int32_t i = 0;
    UChar32 c;
    const auto rest = static_cast<int32_t>(std::min<int64_t>(size - begin, 4));
    U8_NEXT(data + begin, i, rest, c);
    // A negative value marks ill-formed bytes, which end the trimming and are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin += i;
  }
  int64_t end = size;
  while (end > begin) {
    // The window never reaches before `begin`, so text of white space alone ends as an empty view.
    const auto window = static_cast<int32_t>(std::min<int64_t>(end - begin, 4));
    const uint8_t* base = data + end - window;
    int32_t i = window;
    UChar32 c;
    U8_PREV(base, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    // U8_PREV leaves `i` at the start of the last character: for a two-byte no-break space in a
    // window of 4, `i` is 2 and `end` drops by 2.
    end -= window - i;
  }
  return utf8.substr(static_cast<std::size_t>(begin),
                     static_cast<std::size_t>(end - begin));
}

}  // namespace common

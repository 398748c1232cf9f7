#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dictation/dictation.hpp"

namespace dictation {
namespace {

constexpr int kIndent = 2;

// Fixed notation for decimal-point positions in (kMinPoint, kMaxPoint], as the
// JSON library writes its numbers, so that every value reads the same whether
// or not it passed through here.
constexpr int kMinPoint = -4;
constexpr int kMaxPoint = 15;

// Summed step by step in 32-bit floats, in token order, by the caller: the
// printed figure depends on every rounding.
nlohmann::json average_confidence(float sum, std::uint64_t count) {
  if (count == 0) {
    return 1.0;
  }
  const float quotient = sum / static_cast<float>(count);
  const auto average = static_cast<double>(quotient);
  if (!std::isfinite(average)) {
    return nullptr;
  }
  return average;
}

// The JSON library's own number writer (Grisu2) is correct but not always
// shortest: for some doubles widened from floats, such as 0.2500004172325134,
// it gives a seventeenth digit. std::to_chars gives the shortest digits, which
// are then laid out in the library's notation.
std::string format_number(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 2);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (text[e + 1] == '-') {
    exponent = -exponent;
  }

  const int k = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (k <= point && point <= kMaxPoint) {
    out += digits;
    out.append(static_cast<std::size_t>(point - k), '0');
    out += ".0";
  } else if (0 < point && point <= kMaxPoint) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (kMinPoint < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) {
      out += '0';
    }
    out += std::to_string(magnitude);
  }
  return out;
}

// The library's pretty layout, with numbers from format_number. Strings go
// through the library so that escaping and the UTF-8 check stay its own.
void write_value(const nlohmann::json& value, int depth, std::string& out) {
  const bool is_object = value.is_object();
  if (is_object || value.is_array()) {
    if (value.empty()) {
      out += is_object ? "{}" : "[]";
      return;
    }
    const std::string inner(static_cast<std::size_t>((depth + 1) * kIndent), ' ');
    out += is_object ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) {
        out += ",\n";
      }
      first = false;
      out += inner;
      if (is_object) {
        out += nlohmann::json(it.key()).dump();
        out += ": ";
      }
      write_value(it.value(), depth + 1, out);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(depth * kIndent), ' ');
    out += is_object ? '}' : ']';
    return;
  }
  if (value.is_number_float()) {
    out += format_number(value.get<double>());
    return;
  }
  out += value.dump();
}

}  // namespace

void VoicePayloadBuilder::add(const DictationToken& token) {
  append_rendered(transcript_, count_ == 0, token.text);
  confidence_sum_ += token.confidence;
  ++count_;
}

nlohmann::json VoicePayloadBuilder::build() const {
  // The object type keeps its members in key order, whatever the order here.
  nlohmann::json payload = nlohmann::json::object();
  payload["protocol"] = "mcp";
  payload["version"] = "1.0";
  payload["type"] = "voice_prompt_injection";
  payload["transcript"] = transcript_;
  payload["token_count"] = count_;
  payload["average_confidence"] = average_confidence(confidence_sum_, count_);
  return payload;
}

nlohmann::json build_voice_payload(std::span<const DictationToken> tokens) {
  VoicePayloadBuilder builder;
  for (const auto& token : tokens) {
    builder.add(token);
  }
  return builder.build();
}

base::Result<std::string> write_voice_payload(const nlohmann::json& payload) {
  std::string out;
  try {
    write_value(payload, 0, out);
  } catch (const nlohmann::json::exception& e) {
    // Invalid UTF-8 in a string: the text would not be JSON.
    return base::Error("Failed to write the voice payload as JSON", {e.what()});
  }
  return out;
}

}  // namespace dictation

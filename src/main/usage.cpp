/*
 * Prints two fixed texts, the banner and the help, to a stream the caller chooses. Each is a
 * constant table of pieces that its print function writes in order with nothing added between
 * them, so line ends and blank lines belong to the entries. The two functions share no state and
 * can be called in either order.
 */
#include "main/usage.hpp"

#include <string_view>

#include "common/layout.hpp"

namespace cli {
namespace {

// Symbols are spelled as UTF-8 byte escapes. The space after each one also ends its last escape: a
// hex digit there would be read as part of it.
constexpr std::string_view kBanner[] = {
    common::kRuleLine,
    "\xF0\x9F\x8E\x99\xEF\xB8\x8F Quillmere Transcriber & Offline Dictation Studio (STT Engine)\n",
    "   - \xE2\x9A\xA1 100% On-Device Zero-Cloud Speech Intelligence (AVX2 SIMD)\n",
    "   - \xF0\x9F\x8E\xAC Instant Video Subtitles & SRT/VTT Timecoded Generator\n",
    "   - \xE2\x9A\x96\xEF\xB8\x8F Courtroom & Legal Sec 65B BSA 2023 Cryptographic Seal\n",
    "   - \xF0\x9F\xA9\xBA Medical Clinical SOAP & Rx Dictation Normalizer\n",
    "   - \xF0\x9F\x9B\xA1\xEF\xB8\x8F PCI-DSS Card, CVV & Aadhaar Sensitive Data Redactor\n",
    common::kRuleLine,
    "\n",
};

// Descriptions start after 30 characters in each option row, so a new row needs that padding and
// its own newline. The array length is deduced, and print_usage picks up added rows by itself.
constexpr std::string_view kUsage[] = {
    "Usage: quillmere_transcriber [OPTIONS]\n\n",
    "Quillmere Transcriber Sub-Engine Modes (Quillmere Series 1):\n",
    "  --srt <FILE>                [RC8.3] Generate SubRip (.srt) subtitle file\n",
    "  --vtt <FILE>                [RC8.3] Generate WebVTT (.vtt) subtitle file\n",
    "  --medical [FILE|TEXT]       [RC8.5] Format clinical notes into structured SOAP record\n",
    "  --legal [FILE|TEXT]         [RC8.4] Courtroom testimony with BSA Sec 65B SHA-256 seal\n",
    "  --minutes [FILE|TEXT]       [RC8.6] Boardroom meeting minutes & action item checklist\n",
    "  --redact [FILE|TEXT]        [RC8.7] PCI-DSS 16-digit card, CVV, Aadhaar & PAN auto-redaction\n",
    "  --diarize <WAV_FILE>        [RC7.1] Multi-speaker conversation turn clustering\n",
    "  --dictate                   [RC8.1] Ultra-lightweight micro-dictation bar simulation\n",
    "  --mcp                       [RC8.2] Native Voice MCP tool payload for coding agents\n",
    "  -h, --help                  Display this help message\n\n",
};

}  // namespace

void print_banner(std::ostream& out) {
  for (const auto line : kBanner) {
    out << line;
  }
}

void print_usage(std::ostream& out) {
  for (const auto line : kUsage) {
    out << line;
  }
}

}  // namespace cli

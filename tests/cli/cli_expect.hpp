/*
 * Keeps long expected outputs in one place, written as the exact bytes the program prints, with
 * symbols spelled as UTF-8 escapes so they don't depend on the source encoding.
 */
#pragma once

// Fixed texts every whole-program test compares against.

#include <string>

namespace testing_support {

// Ends with a blank line, so tests can append the next expected text directly. With --out - the
// diarization tests expect it on standard error instead of standard output.
inline const std::string kBanner =
    "=================================================================\n"
    "\xF0\x9F\x8E\x99\xEF\xB8\x8F Quillmere Transcriber & Offline Dictation Studio (STT Engine)\n"
    "   - \xE2\x9A\xA1 100% On-Device Zero-Cloud Speech Intelligence (AVX2 SIMD)\n"
    "   - \xF0\x9F\x8E\xAC Instant Video Subtitles & SRT/VTT Timecoded Generator\n"
    "   - \xE2\x9A\x96\xEF\xB8\x8F Courtroom & Legal Sec 65B BSA 2023 Cryptographic Seal\n"
    "   - \xF0\x9F\xA9\xBA Medical Clinical SOAP & Rx Dictation Normalizer\n"
    "   - \xF0\x9F\x9B\xA1\xEF\xB8\x8F PCI-DSS Card, CVV & Aadhaar Sensitive Data Redactor\n"
    "=================================================================\n\n";

// The SubRip file of the demonstration cues.
inline const std::string kDemoSrt =
    "1\n00:00:01,000 --> 00:00:04,200\nWelcome to Tessaline Quillmere Labs.\n\n"
    "2\n00:00:04,500 --> 00:00:08,900\n"
    "Sub-millisecond native speech intelligence with 100% offline privacy.\n\n"
    "3\n00:00:09,200 --> 00:00:14,000\n"
    "Zero cloud bills. Complete enterprise air-gapped sovereignty.\n\n";

}  // namespace testing_support

// In-process throughput of redact_text on generated texts: log-like prose with
// an item every few lines, the same with no item at all, and text made of
// items only.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "pci_redactor/pci_redactor.hpp"

namespace {

// Measures redaction throughput on about 32 MiB of generated text, and separately the cost of one
// Luhn check. make_text mixes ordinary lines with item lines in a proportion set by the benchmark
// argument, before timing starts. The number of replacements is reported beside the speed, so a
// change in what gets redacted shows up with a change in time.
constexpr std::size_t kTextBytes = std::size_t{32} << 20;

const char* const kLines[] = {
    "Customer called about a late parcel; agent updated the ticket at 12:30.\n",
    "Payment of $45.10 was declined on 2024-01-05, order 88213, room 204.\n",
    "The caf\xC3\xA9 in S\xC3\xA3o Paulo shared notes with Z\xC3\xB6\xC3\xAB and M\xC3\xBCller.\n",
    "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 \xE5\xAE\xA2"
    "\xE6\x88\xB7 support desk opened a case for billing, +91 98450 12345.\n",
};
// The last entry differs from the first card only in its final digit, which breaks the Luhn
// checksum.
const char* const kItems[] = {
    "Card 4111 1111 1111 1111 on file.\n", "Paid with 49927398716 today.\n",
    "CVV is 921, pin: 4821.\n",            "Aadhaar 1234 5678 9012 verified.\n",
    "PAN ABCDE1234F recorded.\n",          "Reference 4111 1111 1111 1112 kept.\n",
};

// `item_every`: one item per that many lines on average; 0 for none, 1 for
// items only.
std::string make_text(unsigned item_every) {
  // The fixed seed gives the same text on every run, so timings compare like with like.
  std::mt19937_64 engine(4);
  std::string text;
  // The loop can overshoot by up to one line; the spare 128 bytes cover that without a
  // reallocation.
  text.reserve(kTextBytes + 128);
  while (text.size() < kTextBytes) {
    // Testing for zero first avoids a modulo by zero; with 1 the remainder is always 0, so every
    // line is an item.
    if (item_every != 0 && engine() % item_every == 0) {
      text += kItems[engine() % std::size(kItems)];
    } else {
      text += kLines[engine() % std::size(kLines)];
    }
  }
  return text;
}

void BM_RedactText(benchmark::State& state) {
  const std::string text = make_text(static_cast<unsigned>(state.range(0)));
  std::uint64_t replaced = 0;
  for (auto _ : state) {
    const auto result = pci_redactor::redact_text(text);
    // Assigned, not accumulated, so the counter shows replacements for one pass over the text
    // whatever the iteration count.
    replaced = result.cards_redacted + result.cvvs_redacted + result.aadhaars_redacted +
               result.pans_redacted;
    benchmark::DoNotOptimize(result.sanitized_text.data());
  }
  state.counters["replaced"] = static_cast<double>(replaced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactText)->Arg(30)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LuhnValid(benchmark::State& state) {
  const std::string number = "4111 1111 1111 1111";
  for (auto _ : state) {
    benchmark::DoNotOptimize(pci_redactor::luhn_valid(number));
  }
}
BENCHMARK(BM_LuhnValid);

}  // namespace

BENCHMARK_MAIN();

// In-process cost of the keyword test of the clinical note and the minutes:
// a dictation without any keyword, so the scan runs to its end, through the
// vector filter and through the automaton alone.

#include <benchmark/benchmark.h>

#include <string>

#include "clinical/clinical.hpp"
#include "common/keywords.hpp"
#include "minutes/minutes.hpp"

namespace {

constexpr std::size_t kPiece = std::size_t{512} << 10;

// The line of bench/text_modes/run.sh, and the French one of seal_bench.sh.
std::string dictation(std::size_t size, bool accented) {
  const std::string line =
      accented ? "T\xC3\xA9moin: le v\xC3\xA9hicule a quitt\xC3\xA9 les lieux \xC3\xA0 22h40 "
                 "\xE2\x80\x94 direction nord, p\xC3\xA9riph\xC3\xA9rique int\xC3\xA9rieur.  \n"
               : "The patient was seen in clinic today and the notes were read back to the "
                 "room.\n";
  std::string text;
  while (text.size() + line.size() <= size) {
    text += line;
  }
  return text;
}

template <bool kBytewise>
void BM_KeywordScan(benchmark::State& state) {
  const std::string text = dictation(64 << 20, state.range(1) != 0);
  const auto keywords =
      state.range(0) == 0 ? clinical::clinical_keywords() : minutes::minutes_keywords();
  for (auto _ : state) {
    common::KeywordScanner scanner(keywords);
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      const std::string_view piece = std::string_view(text).substr(at, kPiece);
      if (kBytewise) {
        scanner.feed_bytewise(piece);
      } else {
        scanner.feed(piece);
      }
    }
    benchmark::DoNotOptimize(scanner.all_found());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetLabel(std::string(state.range(0) == 0 ? "medical" : "minutes") +
                 (state.range(1) != 0 ? ", accented" : ", ascii"));
}
BENCHMARK(BM_KeywordScan<false>)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordScan<true>)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

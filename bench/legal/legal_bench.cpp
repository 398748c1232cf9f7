// In-process cost of sealing a statement: the record build (one copy of the
// statement plus SHA-256) and the UTF-8 check every statement file passes
// before it reaches the legal mode.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "legal/legal.hpp"

namespace {

// 100-byte lines, like the statement files of seal_bench.sh.
std::string statement(std::size_t size, bool accented) {
  const std::string line =
      accented ? "T\xC3\xA9moin: le v\xC3\xA9hicule a quitt\xC3\xA9 les lieux \xC3\xA0 22h40 "
                 "\xE2\x80\x94 direction nord, p\xC3\xA9riph\xC3\xA9rique int\xC3\xA9rieur.  \n"
               : "The witness stated that the vehicle left the scene at 22:40 and turned north "
                 "on the ring road.     \n";
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() <= size) {
    text += line;
  }
  return text;
}

void BM_RenderTestimonyRecord(benchmark::State& state) {
  const std::vector<legal::TestimonySegment> segments{
      {"Magistrate", "Deposition begins. State your statement clearly.", 2500},
      {"Witness", statement(static_cast<std::size_t>(state.range(0)), false), 8400},
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(legal::render_testimony_record("SEC-65B-COURT-2026-44", segments));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderTestimonyRecord)->Arg(100)->Arg(1 << 20)->Arg(100 << 20)->Unit(
    benchmark::kMillisecond);

void BM_ValidateStatementUtf8(benchmark::State& state) {
  const std::string text = statement(100 << 20, state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::is_valid_utf8(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetLabel(state.range(0) != 0 ? "accented" : "ascii");
}
BENCHMARK(BM_ValidateStatementUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

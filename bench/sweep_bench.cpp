// Cost of one Gibbs sweep and of each update within it. Each timed
// iteration is one sweep (or one call of the update), so the reported time
// is the time per sweep.
#include <benchmark/benchmark.h>

#include "bench/bench_state.h"

using kova_bench::BenchState;
using kova_bench::Size;
using kova_bench::StateFor;

namespace {

Size SizeOf(const benchmark::State& st) { return {st.range(0), st.range(1), st.range(2)}; }

void Label(benchmark::State& st, const BenchState& s) {
  st.counters["K"] = static_cast<double>(s.kova->mCurrent.mA.cols());
  st.counters["sparsity"] = s.kova->mSparsity;
}

void BM_Sweep(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  for (auto _ : st) s.Sweep();
  Label(st, s);
}

void BM_SampleF(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  for (auto _ : st) s.kova->SampleF(s.k(), s.nH());
  Label(st, s);
}

void BM_SampleB(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  const Model& m = s.model;
  for (auto _ : st) s.kova->SampleB(s.k(), s.nH(), m.PriorPiStandard, 0, 0, 0);
  Label(st, s);
}

void BM_SamplePsi(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  for (auto _ : st) s.kova->SamplePsi();
  Label(st, s);
}

void BM_SampleZ(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  for (auto _ : st) s.kova->SampleZ(s.k(), s.nH());
  Label(st, s);
}

void BM_SampleX(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  for (auto _ : st) s.kova->SampleX(s.k(), s.nH());
  Label(st, s);
}

// The grouped factor update under the Dirichlet-process mixture, after a few
// untimed calls so that the groups have formed.
void BM_SampleFMixture(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  Kova& K = *s.kova;
  for (int w = 0; w < 3; ++w) K.SampleF(s.k(), s.nH(), &K.mDP, 0, ++s.iteration, 1);
  for (auto _ : st) K.SampleF(s.k(), s.nH(), &K.mDP, 0, ++s.iteration, 1);
  Label(st, s);
  st.counters["groups"] = K.mDP.mnGroups;
}

void AllSizes(benchmark::internal::Benchmark* b) {
  for (long m : {2000, 10000})
    for (long n : {100, 500})
      for (long k : {10, 30}) b->Args({m, n, k});
}

// The per-update benchmarks run at the largest size, right after its sweep,
// so they reuse its state.
void Largest(benchmark::internal::Benchmark* b) { b->Args({10000, 500, 30}); }

}  // namespace

BENCHMARK(BM_Sweep)->Apply(AllSizes)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleF)->Apply(Largest)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleB)->Apply(Largest)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplePsi)->Apply(Largest)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleZ)->Apply(Largest)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleX)->Apply(Largest)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleFMixture)
    ->Apply(Largest)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);

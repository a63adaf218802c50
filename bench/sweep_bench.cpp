// Cost of one Gibbs sweep and of each update within it. Each timed
// iteration is one sweep (or one call of the update), so the reported time
// is the time per sweep.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "bench/bench_state.h"

using kova_bench::BenchState;
using kova_bench::Size;
using kova_bench::StateFor;

namespace {

Size SizeOf(const benchmark::State& st, bool plain = false) {
  return {st.range(0), st.range(1), st.range(2), plain};
}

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A sweep against one product (m x n)(n x K) of the same shape, alternated
// in the same run so that a busy second CPU slows both alike; the ratio of
// the medians is the figure that carries from machine to machine.
template <class Step>
void RatioToProduct(benchmark::State& st, BenchState& s, Step step) {
  const Kova& K = *s.kova;
  const Eigen::Index cols = K.mCurrent.mA.cols();
  const Matrix Y = Matrix::Random(K.mnRows, K.mnObservations);
  const Matrix F = Matrix::Random(K.mnObservations, cols);
  Matrix P(K.mnRows, cols);
  std::vector<double> sweep, product;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = Clock::now();
    step();
    auto t1 = Clock::now();
    P.noalias() = Y * F;
    benchmark::DoNotOptimize(P.data());
    auto t2 = Clock::now();
    sweep.push_back(std::chrono::duration<double>(t1 - t0).count());
    product.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  st.counters["sweep_s"] = Median(sweep);
  st.counters["product_s"] = Median(product);
  st.counters["ratio"] = Median(sweep) / Median(product);
  Label(st, s);
}

void BM_SweepRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  RatioToProduct(st, s, [&s] { s.Sweep(); });
}

void BM_PlainSweepRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st, true));
  RatioToProduct(st, s, [&s] { s.Sweep(); });
}

// The loadings pass alone (its product Y F' included) on the plain state,
// against the same product: what the per-loading bookkeeping adds to the
// one product it cannot do without.
void BM_PlainLoadingsRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st, true));
  RatioToProduct(st, s, [&s] { s.kova->SampleB(s.k(), s.nH(), 0, 0, 0, 0); });
}

// The random draws one sweep of this state needs and nothing else, as a
// multiple of the same product: the floor under any sweep of this model
// through these generators. Per loading a uniform; per included loading a
// normal, and with an inclusion probability per loading its beta draw; a
// normal per factor value and imputed entry; a gamma per variance. The
// loadings' odds are left out: the sweep forms them with vectorised
// arithmetic, at a small fraction of a draw each.
// How many draws of each kind: counted before the timing, since counting
// the masked entries is a pass over an m x n mask that no sweep makes.
struct DrawCounts {
  Eigen::Index entries, included, factors, masked;
};

DrawCounts CountDraws(const BenchState& s) {
  const Kova& K = *s.kova;
  const auto& A = K.mCurrent.mA;
  return {A.size(), (A.array() != 0).count(), K.mnObservations * (A.cols() - s.nH()),
          K.mbXMask ? (K.mXMask.array() > 0).count() : 0};
}

void DrawsOfOneSweep(const BenchState& s, const DrawCounts& n) {
  const Kova& K = *s.kova;
  // The shapes KovaPrior formed: the same sum here could contract into a
  // fused multiply-add and miss the default b = 1 by a rounding.
  const double piA = K.mPrior.mPiA, piB = K.mPrior.mPiB;
  static Uniform uniform;
  static Normal normal;
  static BetaVariate pi(piA + 1, piB);
  static Gamma psi(0.5 * K.mnObservations);
  double sink = 0;
  for (Eigen::Index e = 0; e < n.entries; ++e) sink += uniform.Next();
  for (Eigen::Index e = 0; e < n.included; ++e) sink += normal.Next();
  if (s.model.PriorPiStandard)
    for (Eigen::Index e = 0; e < n.included; ++e) sink += pi.Next();
  for (Eigen::Index e = 0; e < n.factors + n.masked; ++e) sink += normal.Next();
  for (Eigen::Index i = 0; i < K.mCurrent.mA.rows(); ++i) sink += psi.Next();
  benchmark::DoNotOptimize(sink);
}

void BM_DrawsRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  const DrawCounts n = CountDraws(s);
  RatioToProduct(st, s, [&s, &n] { DrawsOfOneSweep(s, n); });
}

void BM_PlainDrawsRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st, true));
  const DrawCounts n = CountDraws(s);
  RatioToProduct(st, s, [&s, &n] { DrawsOfOneSweep(s, n); });
}

// A sweep, and its row passes alone (loadings, variances, imputed X), with
// the rows on one thread and on two, alternated in one run on one state:
// the ratios two / one of the medians. The draws are the same either way.
void BM_RowThreadsRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  Kova& K = *s.kova;
  const Model& m = s.model;
  std::vector<double> sweep[2], rows[2];
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    for (int t = 0; t < 2; ++t) {
      K.SetRowThreads(t + 1);
      auto t0 = Clock::now();
      s.Sweep();
      auto t1 = Clock::now();
      K.SampleB(s.k(), s.nH(), m.PriorPiStandard, 0, 0, 0);
      K.SamplePsi();
      K.SampleX(s.k(), s.nH());
      auto t2 = Clock::now();
      sweep[t].push_back(std::chrono::duration<double>(t1 - t0).count());
      rows[t].push_back(std::chrono::duration<double>(t2 - t1).count());
    }
  }
  K.SetRowThreads(1);
  st.counters["sweep1_s"] = Median(sweep[0]);
  st.counters["sweep2_s"] = Median(sweep[1]);
  st.counters["sweep_ratio"] = Median(sweep[1]) / Median(sweep[0]);
  st.counters["rows1_s"] = Median(rows[0]);
  st.counters["rows2_s"] = Median(rows[1]);
  st.counters["rows_ratio"] = Median(rows[1]) / Median(rows[0]);
  Label(st, s);
}

void BM_MixtureSweepRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  Kova& K = *s.kova;
  const Model& m = s.model;
  for (int w = 0; w < 3; ++w) K.SampleF(s.k(), s.nH(), &K.mDP, 0, ++s.iteration, 1);
  RatioToProduct(st, s, [&] {
    K.Iterate(s.k(), s.nH(), m.PriorPiStandard, 0, m.alpha, 1, 0, ++s.iteration, 0);
  });
  st.counters["groups"] = K.mDP.mnGroups;
}

// The sizes at which the sweep is held to a few products.
// The moves that draw a response row with its own factor integrated out,
// the births and deaths of X rows on that factor (the pair move also on its
// own), and the factor shifts and scales, as a share of the sweep that runs
// them (alternated in one run);
// and the probit rows' inclusion move on its own.
void BM_ResponseMovesShare(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st));
  Kova& K = *s.kova;
  const int k = s.k(), nH = s.nH(), pib = s.model.PriorPiStandard;
  std::vector<double> moves, pair, probit, sweep;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = Clock::now();
    K.SampleResponseBlocks(k, nH, pib, false, false);
    K.SampleFactorMembership(k, nH, pib, false);
    auto tp = Clock::now();
    K.SamplePairMembership(k, nH, pib, false);
    auto tq = Clock::now();
    K.SampleFactorShifts(k, nH, false, false);
    K.SampleFactorScales(k, nH, false);
    auto t1 = Clock::now();
    K.SampleProbitInclusion(k, nH, pib);
    auto t2 = Clock::now();
    s.Sweep();
    auto t3 = Clock::now();
    moves.push_back(std::chrono::duration<double>(t1 - t0).count());
    pair.push_back(std::chrono::duration<double>(tq - tp).count());
    probit.push_back(std::chrono::duration<double>(t2 - t1).count());
    sweep.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  st.counters["moves_s"] = Median(moves);
  st.counters["sweep_s"] = Median(sweep);
  st.counters["share"] = Median(moves) / Median(sweep);
  // The pair move alone (among the moves above).
  st.counters["pair_share"] = Median(pair) / Median(sweep);
  // The probit move of the binary row alone.
  st.counters["probit_share"] = Median(probit) / Median(sweep);
  Label(st, s);
}

// The sweep of BM_SweepRatio cut into its updates, in Iterate's order for
// the standard factor base, each as a multiple of one product of the same
// shape alternated with them: where a sweep's products go.
template <bool kPlain>
void BM_SweepPartsRatio(benchmark::State& st) {
  BenchState& s = StateFor(SizeOf(st, kPlain));
  Kova& K = *s.kova;
  const int k = s.k(), nH = s.nH(), pib = s.model.PriorPiStandard;
  const bool probit = K.mnBinary + K.mnCategorical > 0;
  using Step = std::pair<const char*, std::function<void()>>;
  const std::vector<Step> steps = {
      {"F", [&] { K.SampleF(k, nH); }},
      {"B", [&] { K.SampleB(k, nH, pib, 0, 0, 0); }},
      {"block", [&] { K.SampleResponseBlocks(k, nH, pib, false, false); }},
      {"member", [&] { K.SampleFactorMembership(k, nH, pib, false); }},
      {"pair", [&] { K.SamplePairMembership(k, nH, pib, false); }},
      {"shift", [&] { K.SampleFactorShifts(k, nH, false, false); }},
      {"scale", [&] { K.SampleFactorScales(k, nH, false); }},
      {"shear", [&] { K.SampleFactorShears(k, nH, pib, false); }},
      {"psi", [&] { K.SamplePsi(); }},
      {"pscale", [&] { if (probit) K.SampleProbitScales(k, nH); }},
      {"pincl", [&] { if (probit) K.SampleProbitInclusion(k, nH, pib); }},
      {"Z", [&] { K.SampleZ(k, nH); }},
      {"X", [&] { K.SampleX(k, nH); }},
  };
  const Matrix Y = Matrix::Random(K.mnRows, K.mnObservations);
  const Matrix F = Matrix::Random(K.mnObservations, K.mCurrent.mA.cols());
  Matrix P(K.mnRows, F.cols());
  std::vector<std::vector<double>> part(steps.size());
  std::vector<double> product, sweep;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    K.NewSweep(static_cast<std::uint32_t>(++s.iteration));
    double total = 0;
    for (std::size_t u = 0; u < steps.size(); ++u) {
      auto t0 = Clock::now();
      steps[u].second();
      const double t = std::chrono::duration<double>(Clock::now() - t0).count();
      part[u].push_back(t);
      total += t;
    }
    sweep.push_back(total);
    auto t1 = Clock::now();
    P.noalias() = Y * F;
    benchmark::DoNotOptimize(P.data());
    product.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
  }
  const double unit = Median(product);
  for (std::size_t u = 0; u < steps.size(); ++u)
    st.counters[steps[u].first] = Median(part[u]) / unit;
  st.counters["ratio"] = Median(sweep) / unit;
  Label(st, s);
}

void RatioSizes(benchmark::internal::Benchmark* b) {
  b->Args({2000, 200, 10});
  b->Args({10000, 500, 30});
  b->Args({20000, 500, 20});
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
BENCHMARK(BM_ResponseMovesShare)
    ->Apply(RatioSizes)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepRatio)->Apply(RatioSizes)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawsRatio)->Apply(RatioSizes)->ArgNames({"m", "n", "k"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDrawsRatio)
    ->Apply(RatioSizes)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSweepRatio)
    ->Apply(RatioSizes)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoadingsRatio)
    ->Apply(RatioSizes)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowThreadsRatio)
    ->Apply(RatioSizes)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixtureSweepRatio)
    ->Apply(Largest)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleFMixture)
    ->Apply(Largest)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SweepPartsRatio, false)
    ->Name("BM_SweepPartsRatio")
    ->Apply(RatioSizes)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SweepPartsRatio, true)
    ->Name("BM_PlainSweepPartsRatio")
    ->Apply(RatioSizes)
    ->ArgNames({"m", "n", "k"})
    ->Unit(benchmark::kMillisecond);

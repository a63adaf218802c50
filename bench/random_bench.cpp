// Cost of one draw of each sampler of util/random (on its buffered Philox
// words) beside the standard library's distribution over a 64-bit Mersenne
// Twister, so that the cost of the generator and the gain of the ziggurat
// and Marsaglia-Tsang samplers can be read off directly. Each timed
// iteration is one draw; the Uniform pair is the generator alone.
#include <benchmark/benchmark.h>

#include <random>

#include "util/random.h"

namespace {

void BM_Uniform(benchmark::State& st) {
  Random::Set(0.5);
  Uniform uniform;
  for (auto _ : st) benchmark::DoNotOptimize(uniform.Next());
}

void BM_StdUniform(benchmark::State& st) {
  std::mt19937_64 engine(1);
  std::uniform_real_distribution<double> uniform;
  for (auto _ : st) benchmark::DoNotOptimize(uniform(engine));
}

void BM_Normal(benchmark::State& st) {
  Random::Set(0.5);
  Normal normal;
  for (auto _ : st) benchmark::DoNotOptimize(normal.Next());
}

void BM_StdNormal(benchmark::State& st) {
  std::mt19937_64 engine(1);
  std::normal_distribution<double> normal;
  for (auto _ : st) benchmark::DoNotOptimize(normal(engine));
}

void BM_Exponential(benchmark::State& st) {
  Random::Set(0.5);
  Exponential exponential;
  for (auto _ : st) benchmark::DoNotOptimize(exponential.Next());
}

void BM_StdExponential(benchmark::State& st) {
  std::mt19937_64 engine(1);
  std::exponential_distribution<double> exponential;
  for (auto _ : st) benchmark::DoNotOptimize(exponential(engine));
}

// The shape is range(0) / 100.
void BM_Gamma(benchmark::State& st) {
  Random::Set(0.5);
  Gamma gamma(static_cast<double>(st.range(0)) / 100);
  for (auto _ : st) benchmark::DoNotOptimize(gamma.Next());
}

void BM_StdGamma(benchmark::State& st) {
  std::mt19937_64 engine(1);
  std::gamma_distribution<double> gamma(static_cast<double>(st.range(0)) / 100);
  for (auto _ : st) benchmark::DoNotOptimize(gamma(engine));
}

void BM_ChiSq(benchmark::State& st) {
  Random::Set(0.5);
  ChiSq chisq(static_cast<double>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(chisq.Next());
}

void BM_StdChiSq(benchmark::State& st) {
  std::mt19937_64 engine(1);
  std::chi_squared_distribution<double> chisq(static_cast<double>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(chisq(engine));
}

}  // namespace

BENCHMARK(BM_Uniform);
BENCHMARK(BM_StdUniform);
BENCHMARK(BM_Normal);
BENCHMARK(BM_StdNormal);
BENCHMARK(BM_Exponential);
BENCHMARK(BM_StdExponential);
BENCHMARK(BM_Gamma)->Arg(1)->Arg(30)->Arg(100)->Arg(250)->Arg(10000);
BENCHMARK(BM_StdGamma)->Arg(1)->Arg(30)->Arg(100)->Arg(250)->Arg(10000);
BENCHMARK(BM_ChiSq)->Arg(1)->Arg(10);
BENCHMARK(BM_StdChiSq)->Arg(1)->Arg(10);

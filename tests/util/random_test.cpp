// The random layer against the exact moments of each distribution: fixed
// seed, N draws, sample mean and variance within 5 standard errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "util/random.h"

namespace {

struct Moments {
  double mean, var;
};

Moments Sample(const std::function<double()>& draw, int N) {
  double s = 0, s2 = 0;
  for (int i = 0; i < N; ++i) {
    const double x = draw();
    s += x;
    s2 += x * x;
  }
  const double mean = s / N;
  return {mean, (s2 - N * mean * mean) / (N - 1)};
}

// Checks the sample mean and variance; kurt is the distribution's fourth
// central moment over var^2, which sets the variance's standard error.
void ExpectMoments(const Moments& m, double mean, double var, double kurt, int N) {
  EXPECT_NEAR(m.mean, mean, 5 * std::sqrt(var / N));
  EXPECT_NEAR(m.var, var, 5 * var * std::sqrt((kurt - 1) / N));
}

}  // namespace

TEST(Random, UniformStaysInsideTheOpenInterval) {
  Random::Set(0.25);
  const int N = 100000;
  double lo = 1, hi = 0;
  Moments m = Sample([&] {
    const double u = Random::Next();
    lo = std::min(lo, u);
    hi = std::max(hi, u);
    return u;
  }, N);
  EXPECT_GT(lo, 0.0);
  EXPECT_LT(hi, 1.0);
  ExpectMoments(m, 0.5, 1.0 / 12, 1.8, N);
}

TEST(Random, DistributionsHaveTheirMoments) {
  Random::Set(0.123);
  const int N = 100000;
  Normal normal;
  ExpectMoments(Sample([&] { return normal.Next(); }, N), 0, 1, 3, N);
  for (double shape : {0.3, 1.0, 4.5}) {
    Gamma gamma(shape);
    // Gamma(k): mean k, variance k, kurtosis 3 + 6/k.
    ExpectMoments(Sample([&] { return gamma.Next(); }, N), shape, shape, 3 + 6 / shape, N);
  }
  ChiSq chisq(3);
  ExpectMoments(Sample([&] { return chisq.Next(); }, N), 3, 6, 3 + 12.0 / 3, N);
}

TEST(Random, SameSeedSameStream) {
  Random::Set(0.5);
  const double a = Random::Next();
  Random::Set(0.5);
  EXPECT_EQ(a, Random::Next());
}

TEST(Random, ClockSeedStaysInsideTheOpenInterval) {
  for (std::uint64_t bits : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0},
                             ~std::uint64_t{0} - 4095}) {
    const double s = Random::SeedFromBits(bits);
    EXPECT_GT(s, 0.0) << bits;
    EXPECT_LT(s, 1.0) << bits;
  }
  // Neighbouring 52-bit values stay apart.
  const std::uint64_t top = ~std::uint64_t{0};
  EXPECT_NE(Random::SeedFromBits(top), Random::SeedFromBits(top - 4096));
}

// Two clock seedings in the same second (in one process, as the sampler and
// its mixture state do) start different streams, and so does every pair of
// neighbouring integer seeds, the largest included.
TEST(Random, EverySeedingStartsItsOwnStream) {
  auto next = [] {
    std::vector<double> draws;
    for (int i = 0; i < 4; ++i) draws.push_back(Random::Next());
    return draws;
  };
  Random::ClearFixedSeed();
  Random::SeedFromClock();
  const std::vector<double> a = next();
  Random::SeedFromClock();
  EXPECT_NE(next(), a);

  for (long seed : {1L, 2000000000L, 2147483646L}) {
    Random::SetFixedSeed(seed);
    const std::vector<double> first = next();
    Random::SetFixedSeed(seed + 1);
    EXPECT_NE(next(), first) << seed;
  }

  // The same seed starts the normal draws afresh too: the spare value of a
  // pair drawn before it is not carried over.
  Normal normal;
  Random::SetFixedSeed(5);
  const double z = normal.Next();
  Random::SetFixedSeed(5);
  EXPECT_EQ(normal.Next(), z);
  Random::ClearFixedSeed();
}

TEST(Random, FixedSeedMakesClockSeedingANoOp) {
  Random::SetFixedSeed(42);
  const double a = Random::Next();
  Random::SetFixedSeed(42);
  Random::SeedFromClock();
  EXPECT_EQ(a, Random::Next());
  Random::ClearFixedSeed();
  EXPECT_FALSE(Random::HasFixedSeed());
}

// A run with several chains gives each chain's thread its own stream: a
// thread's draws are those of its seed alone, whatever other threads draw
// at the same time, and the main thread's stream is left where it was.
TEST(Random, EachThreadDrawsFromItsOwnStream) {
  const int N = 20000;
  auto draws = [&](std::uint64_t bits) {
    Random::SetFixedStream(bits);
    Normal normal;
    std::vector<double> x;
    for (int i = 0; i < N; ++i) x.push_back(i % 2 ? normal.Next() : Random::Next());
    return x;
  };
  const std::vector<double> one = draws(Random::ChainStream(7, 1));
  const std::vector<double> two = draws(Random::ChainStream(7, 2));
  Random::SetFixedSeed(3);
  const double mainFirst = Random::Next();
  Random::SetFixedSeed(3);

  std::vector<double> inOne, inTwo;
  std::thread a([&] { inOne = draws(Random::ChainStream(7, 1)); });
  std::thread b([&] { inTwo = draws(Random::ChainStream(7, 2)); });
  a.join();
  b.join();
  EXPECT_EQ(inOne, one);
  EXPECT_EQ(inTwo, two);
  EXPECT_EQ(Random::Next(), mainFirst);
  Random::ClearFixedSeed();

  // The two chains' uniform draws are uncorrelated: the sample correlation
  // of N independent pairs has standard error 1/sqrt(N).
  double s1 = 0, s2 = 0, s11 = 0, s22 = 0, s12 = 0;
  const int pairs = N / 2;
  for (int i = 0; i < N; i += 2) {
    s1 += one[i];
    s2 += two[i];
    s11 += one[i] * one[i];
    s22 += two[i] * two[i];
    s12 += one[i] * two[i];
  }
  const double cov = s12 / pairs - (s1 / pairs) * (s2 / pairs);
  const double r = cov / std::sqrt((s11 / pairs - std::pow(s1 / pairs, 2)) *
                                   (s22 / pairs - std::pow(s2 / pairs, 2)));
  EXPECT_LT(std::abs(r), 5 / std::sqrt(static_cast<double>(pairs)));
}

// Every chain of every seed has its own engine seed, none the run's seed
// itself (which a one-chain run with that Seed uses); a clock seed is a
// valid Seed setting.
TEST(Random, ChainStreamsAreDistinct) {
  std::set<std::uint64_t> seen;
  int count = 0;
  for (long seed : {1L, 2L, 3L, 2147483647L}) {
    for (int chain = 1; chain <= 16; ++chain, ++count) {
      const std::uint64_t bits = Random::ChainStream(seed, chain);
      EXPECT_NE(bits, static_cast<std::uint64_t>(seed));
      seen.insert(bits);
    }
  }
  EXPECT_EQ(static_cast<int>(seen.size()), count);
  for (int i = 0; i < 100; ++i) {
    const long s = Random::ClockSeed();
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 2147483647L);
  }
}

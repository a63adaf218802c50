// The random layer against the exact law of each distribution: fixed seed,
// N draws, sample moments within 5 standard errors, and chi-square and
// Kolmogorov-Smirnov statistics against their p = 1e-6 critical values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <Random123/philox.h>

#include "util/error.h"
#include "util/random.h"
#include "util/stat.h"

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


// N = 10^6 draws per law; the sanitized build, five times slower, takes fewer.
#ifndef __SANITIZE_ADDRESS__
constexpr int kLawDraws = 1000000;
#else
constexpr int kLawDraws = 200000;
#endif

// The false-alarm probability of each statistical check of a law.
constexpr double kAlarm = 1e-6;

// P(a, e^t), the regularized lower incomplete gamma function at x = e^t:
// the distribution function of log G for G ~ Gamma(a). Taking log x lets it
// follow shapes so small that most of the mass lies below the least double.
// The power series below x = a + 1, Legendre's continued fraction (by
// Lentz's method) for the upper part above it.
double GammaP(double a, double t) {
  if (t == -std::numeric_limits<double>::infinity()) return 0;
  const double x = std::exp(t);
  if (x < a + 1) {
    double term = 1, sum = 1;
    for (int n = 1; n < 1000000 && term > 1e-17 * sum; ++n) {
      term *= x / (a + n);
      sum += term;
    }
    return std::min(1.0, std::exp(a * t - x - std::lgamma(a + 1)) * sum);
  }
  const double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 1000000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    h *= d * c;
    if (std::fabs(d * c - 1) < 1e-16) break;
  }
  return 1 - std::exp(a * t - x - std::lgamma(a)) * h;
}

// The t with P(a, e^t) = p: Newton's method on t, kept inside a bracket
// that bisection takes over whenever a step leaves it.
double LogGammaQuantile(double a, double p) {
  double t = (std::log(p) + std::lgamma(a + 1)) / a;  // P ~ x^a / Gamma(a + 1) for small x
  if (a >= 1) {
    // Wilson and Hilferty's cube-root normal approximation.
    const double w = 1 - 1 / (9 * a) + util::norminv_refined(p) / (3 * std::sqrt(a));
    if (w > 0) t = std::log(a) + 3 * std::log(w);
  }
  double lo = t - 1, hi = t + 1;
  for (double step = 1; GammaP(a, lo) > p; step *= 2) lo -= step;
  for (double step = 1; GammaP(a, hi) < p; step *= 2) hi += step;
  for (int it = 0; it < 200; ++it) {
    const double F = GammaP(a, t);
    (F < p ? lo : hi) = t;
    // dP(a, e^t)/dt = e^(a t - e^t) / Gamma(a)
    double next = t - (F - p) / std::exp(a * t - std::exp(t) - std::lgamma(a));
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - t) <= 1e-14 * std::max(1.0, std::fabs(t))) return next;
    t = next;
  }
  return t;
}

// The chi-square quantile at 1 - kAlarm by Wilson and Hilferty's cube-root
// approximation, close to a part in a thousand at hundreds of degrees of
// freedom.
double ChiSquareCritical(double df) {
  const double z = util::norminv_refined(1 - kAlarm);
  const double w = 1 - 2 / (9 * df) + z * std::sqrt(2 / (9 * df));
  return df * w * w * w;
}

// A law to test: how to draw from it and its exact quantile function.
struct Law {
  std::string name;
  std::function<double()> draw;
  std::function<double(double)> quantile;
};

// Draws N values of a law and compares them with it twice. Chi-square: B
// (about 2 N^0.4) bins of equal probability, edges at the exact quantiles.
// Kolmogorov-Smirnov: the empirical distribution function at the quantiles
// k / M of a finer grid (M = 8 B) against the exact k / M; that is at most
// the full KS distance, so the DKW bound sqrt(log(2 / p) / (2 N)) keeps its
// false-alarm probability p, and it misses at most 1 / M of the distance.
void ExpectLaw(const Law& law, int N) {
  SCOPED_TRACE(law.name);
  const int B = static_cast<int>(std::lround(2 * std::pow(N, 0.4)));
  const int M = 8 * B;
  std::vector<double> edges(M - 1);
  for (int k = 1; k < M; ++k) edges[k - 1] = law.quantile(static_cast<double>(k) / M);
  ASSERT_TRUE(std::is_sorted(edges.begin(), edges.end()));

  std::vector<long> cells(M, 0);
  long nonFinite = 0;
  for (int i = 0; i < N; ++i) {
    const double x = law.draw();
    if (!std::isfinite(x)) ++nonFinite;
    ++cells[std::upper_bound(edges.begin(), edges.end(), x) - edges.begin()];
  }
  EXPECT_EQ(nonFinite, 0);

  const double expected = static_cast<double>(N) / B;
  double chi2 = 0;
  for (int b = 0; b < B; ++b) {
    long observed = 0;
    for (int k = 0; k < 8; ++k) observed += cells[8 * b + k];
    chi2 += (observed - expected) * (observed - expected) / expected;
  }
  EXPECT_LT(chi2, ChiSquareCritical(B - 1)) << B << " bins";

  double ks = 0;
  long below = 0;
  for (int k = 1; k < M; ++k) {
    below += cells[k - 1];
    ks = std::max(ks, std::fabs(static_cast<double>(below) / N - static_cast<double>(k) / M));
  }
  EXPECT_LT(ks, std::sqrt(std::log(2 / kAlarm) / (2.0 * N)));
}

// The two-sided Poisson p-value of `count` events when `mean` are expected:
// P(X >= count) = P(count, mean) and P(X <= count) = 1 - P(count + 1, mean).
double PoissonTwoSided(long count, double mean) {
  const double t = std::log(mean);
  const double upper = count == 0 ? 1 : GammaP(static_cast<double>(count), t);
  const double lower = 1 - GammaP(static_cast<double>(count) + 1, t);
  return std::min(1.0, 2 * std::min(upper, lower));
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

// The quantiles that set the bins are right: P(a, e^t) against closed forms
// (Gamma(1) is the exponential, Gamma(1/2) the half square of a normal,
// integer shapes a Poisson sum), on both sides of x = a + 1 where it
// changes method, and the quantile inverts it at every shape tested below.
TEST(RandomLaws, IncompleteGammaAndItsQuantileAreExact) {
  const auto poissonSum = [](int a, double x) {
    double term = std::exp(-x), sum = 0;
    for (int k = 0; k < a; ++k) {
      sum += term;
      term *= x / (k + 1);
    }
    return 1 - sum;
  };
  struct Case {
    double a, x, P;
  };
  const std::vector<Case> cases = {
      {1, 1e-3, -std::expm1(-1e-3)},         {1, 0.5, -std::expm1(-0.5)},
      {1, 30, -std::expm1(-30)},             {0.5, 0.02, std::erf(std::sqrt(0.02))},
      {0.5, 1.49, std::erf(std::sqrt(1.49))}, {0.5, 1.51, std::erf(std::sqrt(1.51))},
      {0.5, 9, std::erf(3)},                 {3, 3.9, poissonSum(3, 3.9)},
      {3, 4.1, poissonSum(3, 4.1)},          {100, 90, poissonSum(100, 90)},
      {100, 100.9, poissonSum(100, 100.9)},  {100, 101.1, poissonSum(100, 101.1)},
      {100, 120, poissonSum(100, 120)},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(GammaP(c.a, std::log(c.x)), c.P, 1e-14 + 1e-11 * c.P) << c.a << " " << c.x;

  for (double a : {1e-3, 0.01, 0.3, 1.0, 2.5, 100.0, 1e4}) {
    for (double p : {1e-6, 1.0 / 4016, 0.1, 0.5, 0.9, 1 - 1.0 / 4016}) {
      EXPECT_NEAR(GammaP(a, LogGammaQuantile(a, p)), p, 1e-9 * std::min(p, 1 - p))
          << a << " " << p;
    }
  }
}

// Every sampler against its exact law: chi-square and KS (see ExpectLaw).
// Gamma draws are tested as logs, which keeps the tiny shapes' law whole;
// the chi-square cases test the draws themselves on both sides of shape 1.
TEST(RandomLaws, DrawsFollowTheirExactLaw) {
  Normal normal;
  Exponential exponential;
  std::vector<Law> laws = {
      {"normal", [&] { return normal.Next(); }, [](double p) { return util::norminv_refined(p); }},
      {"exponential", [&] { return exponential.Next(); },
       [](double p) { return -std::log1p(-p); }},
  };
  for (double a : {1e-3, 0.01, 0.3, 1.0, 2.5, 100.0, 1e4}) {
    auto gamma = std::make_shared<Gamma>(a);
    laws.push_back({"log Gamma(" + std::to_string(a) + ")", [gamma] { return gamma->LogNext(); },
                    [a](double p) { return LogGammaQuantile(a, p); }});
  }
  // df 2 draws Gamma(1), which is drawn as the exponential.
  for (double df : {1.0, 2.0, 5.0}) {
    auto chisq = std::make_shared<ChiSq>(df);
    laws.push_back({"chi-square(" + std::to_string(df) + ")", [chisq] { return chisq->Next(); },
                    [df](double p) { return 2 * std::exp(LogGammaQuantile(df / 2, p)); }});
  }
  // A beta with a shape of 1 is drawn by inversion: Beta(a, 1) has the
  // distribution function x^a, Beta(1, b) one minus that of Beta(b, 1).
  for (double a : {0.3, 1.0, 10.0}) {
    auto beta = std::make_shared<BetaVariate>(a, 1);
    laws.push_back({"Beta(" + std::to_string(a) + ", 1)", [beta] { return beta->Next(); },
                    [a](double p) { return std::pow(p, 1 / a); }});
  }
  for (double b : {0.3, 3.0}) {
    auto beta = std::make_shared<BetaVariate>(1, b);
    laws.push_back({"Beta(1, " + std::to_string(b) + ")", [beta] { return beta->Next(); },
                    [b](double p) { return -std::expm1(std::log1p(-p) / b); }});
  }
  for (const Law& law : laws) ExpectLaw(law, kLawDraws);
}

// The far tails, which a ziggurat draws by a method of its own beyond its
// base strip (r = 3.65 for the normal, 7.70 for the exponential), with 100
// times the draws of the other laws, which are cheap: the law beyond a point
// a little inside the strip's edge by an exact KS test, and for the normal
// the counts beyond 4 and 5 against the exact tail probability (Poisson,
// the binomial's limit at these rates).
TEST(RandomLaws, TailsHaveTheirExactLaw) {
  Normal normal;
  Exponential exponential;
  struct Case {
    const char* name;
    std::function<double()> draw;
    double from;
    std::function<double(double)> upper;  // P(X > x)
    std::vector<double> cuts;
  };
  const std::vector<Case> cases = {
      {"|normal|", [&] { return std::fabs(normal.Next()); }, 3.5,
       [](double x) { return std::erfc(x / std::sqrt(2.0)); }, {4, 5}},
      {"exponential", [&] { return exponential.Next(); }, 7,
       [](double x) { return std::exp(-x); }, {}},
  };
  const long N = 100L * kLawDraws;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<long> beyond(c.cuts.size(), 0);
    std::vector<double> tail;
    for (long i = 0; i < N; ++i) {
      const double x = c.draw();
      if (x > c.from) tail.push_back(x);
      for (std::size_t k = 0; k < c.cuts.size(); ++k) beyond[k] += x > c.cuts[k];
    }
    for (std::size_t k = 0; k < c.cuts.size(); ++k) {
      const double mean = N * c.upper(c.cuts[k]);
      EXPECT_GT(PoissonTwoSided(beyond[k], mean), kAlarm)
          << "beyond " << c.cuts[k] << ": " << beyond[k] << " draws, " << mean << " expected";
    }

    std::sort(tail.begin(), tail.end());
    const double n = static_cast<double>(tail.size());
    ASSERT_GT(n, 0.5 * N * c.upper(c.from));
    double ks = 0;
    for (std::size_t k = 0; k < tail.size(); ++k) {
      const double F = 1 - c.upper(tail[k]) / c.upper(c.from);
      ks = std::max({ks, (k + 1) / n - F, F - k / n});
    }
    EXPECT_LT(ks, std::sqrt(std::log(2 / kAlarm) / (2 * n)))
        << tail.size() << " draws beyond " << c.from;
  }
}

// A shape that is not positive gives NaN at once rather than looping, and a
// tiny shape's draw is a number: 0 or more, its log finite.
TEST(RandomLaws, GammaShapesAtTheEdges) {
  for (double a : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_TRUE(std::isnan(Gamma(a).Next())) << a;
    EXPECT_TRUE(std::isnan(ChiSq(2 * a).Next())) << a;
  }
  Gamma tiny(1e-3);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(tiny.Next(), 0.0);
    EXPECT_TRUE(std::isfinite(tiny.LogNext()));
  }
}

// A saved state continues the stream exactly, whatever was drawn before it
// (a ziggurat keeps no spare value between draws); a text that is not a
// state, or one with more after the engine, is refused and changes nothing.
TEST(Random, SavedStateContinuesTheStreamExactly) {
  Normal normal;
  Gamma gamma(0.7);
  const auto draws = [&] {
    std::vector<double> x;
    for (int i = 0; i < 100; ++i) {
      x.push_back(normal.Next());
      x.push_back(gamma.Next());
    }
    return x;
  };
  normal.Next();
  std::ostringstream saved;
  Random::SaveState(saved);
  const std::vector<double> after = draws();
  std::istringstream in(saved.str());
  ASSERT_TRUE(Random::LoadState(in));
  EXPECT_EQ(draws(), after);

  const std::string state = saved.str();
  for (const std::string& text :
       {std::string(), std::string("garbage"), state.substr(0, state.size() / 2),
        state + "0 0.5\n"}) {
    std::ostringstream before;
    Random::SaveState(before);
    std::istringstream bad(text);
    EXPECT_FALSE(Random::LoadState(bad)) << text.size();
    std::ostringstream now;
    Random::SaveState(now);
    EXPECT_EQ(now.str(), before.str());
  }
}

namespace {

// k draws of a mix that spends one word (uniform), one or more (normal) and
// a variable number (gamma), so that a substream's draws cross its buffer's
// refills at uneven places.
std::vector<double> MixedDraws(int k) {
  Normal normal;
  Gamma gamma(0.7);
  std::vector<double> x;
  for (int i = 0; i < k; ++i)
    x.push_back(i % 3 == 0 ? Random::Next() : i % 3 == 1 ? normal.Next() : gamma.Next());
  return x;
}

}  // namespace

// A substream's draws depend on its (sweep, update, block) alone: not on
// what was drawn before it was opened, nor on which substreams were opened
// or drawn from in between, nor on which thread draws it once the thread
// has adopted the chain's key and fit.
TEST(RandomSubstreams, DrawsDependOnlyOnTheSubstream) {
  Random::SetFixedStream(Random::ChainStream(5, 2));
  Random::BeginFit();
  const Random::Keying keying = Random::CurrentKeying();
  for (const int k : {1, 40, 63, 64, 65, 500}) {
    Random::Substream(3, 9, 7);
    const std::vector<double> first = MixedDraws(k);
    // Others opened and drawn from, by various amounts, and one of them
    // left half drawn when (3, 9, 7) is opened again.
    for (const auto& [sweep, update, block, n] :
         {std::make_tuple(3u, 9u, 8u, 17), std::make_tuple(2u, 9u, 7u, 130),
          std::make_tuple(3u, 8u, 7u, 1), std::make_tuple(4u, 9u, 7u, 64)}) {
      Random::Substream(sweep, update, block);
      MixedDraws(n);
    }
    Random::Substream(3, 9, 7);
    EXPECT_EQ(MixedDraws(k), first) << k;

    std::vector<double> elsewhere;
    std::thread worker([&] {
      Random::SetFixedSeed(99);  // another stream entirely, then the chain's
      MixedDraws(10);
      Random::Adopt(keying);
      Random::Substream(3, 9, 7);
      elsewhere = MixedDraws(k);
    });
    worker.join();
    EXPECT_EQ(elsewhere, first) << k;
  }
  Random::ClearFixedSeed();
}

// Every (fit, sweep, update, block) opens its own stream: the first words
// of 10^4 (update, block) pairs, of neighbouring sweeps and of two fits and
// two keys are all different, where any shared counter word would repeat
// one of them.
TEST(RandomSubstreams, DistinctPositionsGiveDistinctStreams) {
  std::set<std::uint64_t> seen;
  std::size_t opened = 0;
  for (const std::uint64_t key : {std::uint64_t{1}, Random::ChainStream(1, 1)}) {
    Random::SetFixedStream(key);
    for (int fit = 0; fit < 2; ++fit, Random::BeginFit()) {
      for (std::uint32_t sweep : {0u, 1u, 2u}) {
        for (std::uint32_t update = 0; update < 20; ++update) {
          for (std::uint64_t block = 0; block < 500; ++block, ++opened) {
            Random::Substream(sweep, update, block);
            seen.insert(Random::NextWord());
          }
        }
      }
    }
  }
  EXPECT_EQ(seen.size(), opened);
  Random::ClearFixedSeed();
}

// The words are Philox4x32-10 of the counter (draw, block, update and fit,
// sweep) under the key, two a call, in counter order: the buffered and
// vectorised generation against Random123's own function, across refills
// and after a state is restored in the middle of one.
TEST(RandomSubstreams, WordsArePhiloxOfTheirCounter) {
  const std::uint64_t key = Random::ChainStream(11, 3);
  Random::SetFixedStream(key);
  Random::BeginFit();
  Random::BeginFit();
  const std::uint32_t sweep = 123456, update = 5, block = 4000000000u, fit = 2;
  const philox4x32_key_t k = {{static_cast<std::uint32_t>(key),
                               static_cast<std::uint32_t>(key >> 32)}};
  const auto expected = [&](std::uint32_t word) {
    const philox4x32_ctr_t c = {{word / 2, block, update | fit << 8, sweep}};
    const philox4x32_ctr_t r = philox4x32(c, k);
    return word % 2 == 0 ? (std::uint64_t{r.v[1]} << 32 | r.v[0])
                         : (std::uint64_t{r.v[3]} << 32 | r.v[2]);
  };
  Random::Substream(sweep, update, block);
  std::string midway;
  for (std::uint32_t w = 0; w < 300; ++w) {
    if (w == 77) {
      std::ostringstream state;
      Random::SaveState(state);
      midway = state.str();
    }
    ASSERT_EQ(Random::NextWord(), expected(w)) << w;
  }
  std::istringstream in(midway);
  ASSERT_TRUE(Random::LoadState(in));
  for (std::uint32_t w = 77; w < 200; ++w) ASSERT_EQ(Random::NextWord(), expected(w)) << w;
  Random::ClearFixedSeed();
}

// A substream that would run past its 2^32 calls ends the run rather than
// wrapping onto its own first draws, and so do an update or block outside
// the counter words; a state whose numbers lie outside them is refused.
TEST(RandomSubstreams, OutOfRangeIsRefused) {
  // Two words before the end of substream (1, 2, 3).
  std::istringstream nearEnd("philox4x32-10 77 0 1 2 3 8589934590\n");
  ASSERT_TRUE(Random::LoadState(nearEnd));
  Random::NextWord();
  Random::NextWord();
  EXPECT_THROW(Random::NextWord(), ProgramExit);
  EXPECT_THROW(Random::Substream(1, 256, 0), ProgramExit);
  EXPECT_THROW(Random::Substream(1, 0, std::uint64_t{1} << 32), ProgramExit);
  Random::Substream(1, 255, (std::uint64_t{1} << 32) - 1);  // the last of each is fine
  Random::NextWord();

  for (const char* text : {"philox4x32-10 77 0 1 256 3 0", "philox4x32-10 77 0 1 2 4294967296 0",
                           "philox4x32-10 77 0 1 2 3 8589934593", "philox4x32-10 77 16777216 1 2 3 0",
                           "philox4x32-10 -77 0 1 2 3 0", "philox4x32-10 77 0 1 2 3",
                           "philox4x32-10 77 0 1 2 3 0x10", "mt19937 77 0 1 2 3 0"}) {
    std::istringstream in(text);
    EXPECT_FALSE(Random::LoadState(in)) << text;
  }
}

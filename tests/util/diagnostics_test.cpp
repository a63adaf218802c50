// Convergence diagnostics against answers known in closed form or by
// quadrature: the effective sample sizes of AR(1) chains and of their
// quantile indicators, and the population R-hat of chains that disagree in
// location or spread. Draws come from the pinned stream; every tolerance is
// a number of standard errors of the estimate at the sample size used.
#include "util/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "util/random.h"
#include "util/stat.h"

using util::ChainDraws;
using util::DrawsStatus;

namespace {

const double kPi = 3.14159265358979323846;

// C chains of N stationary AR(1) draws with unit marginal variance, chain c
// moved to mean[c] and stretched by scale[c] (0 and 1 when not given).
ChainDraws Ar1Chains(int C, int N, double rho, const std::vector<double>& mean = {},
                     const std::vector<double>& scale = {}) {
  Normal normal;
  const double innovation = std::sqrt(1 - rho * rho);
  ChainDraws chains(C, std::vector<double>(N));
  for (int c = 0; c < C; ++c) {
    const double m = mean.empty() ? 0.0 : mean[c];
    const double s = scale.empty() ? 1.0 : scale[c];
    double x = normal.Next();
    for (int i = 0; i < N; ++i) {
      if (i > 0) x = rho * x + innovation * normal.Next();
      chains[c][i] = m + s * x;
    }
  }
  return chains;
}

// Simpson's rule with an even number of intervals.
double Simpson(const std::function<double(double)>& f, double a, double b, int intervals) {
  const double h = (b - a) / intervals;
  double sum = f(a) + f(b);
  for (int i = 1; i < intervals; ++i) sum += (i % 2 == 1 ? 4 : 2) * f(a + i * h);
  return sum * h / 3;
}

// Integrated autocorrelation time of the indicator x <= Phi^-1(p) of a
// stationary Gaussian AR(1) chain. Its lag-t autocovariance is
// P(X_0 <= q, X_t <= q) - p^2, which by Plackett's identity is the integral
// of the bivariate normal density at (q, q) over the correlation from 0 to
// rho^t.
double IndicatorTau(double rho, double p) {
  const double q = util::norminv_refined(p);
  double tau = 1;
  for (double r = rho; std::fabs(r) > 1e-14; r *= rho) {
    const double cov = Simpson(
        [&](double s) { return std::exp(-q * q / (1 + s)) / (2 * kPi * std::sqrt(1 - s * s)); },
        0, r, 400);
    tau += 2 * cov / (p * (1 - p));
  }
  return tau;
}

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double phi(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * kPi); }

// A pooled distribution of M half chains as the rank normalisation sees it:
// its distribution function, survival function (for precision above the
// median) and each half's density, over a variable t on [lo, hi].
struct Pooled {
  int M;
  double lo, hi;
  std::function<double(double)> cdf, survival;
  std::function<double(int, double)> density;
};

// The value t whose pooled distribution function is Phi(z), by bisection.
double ScoreToValue(const Pooled& pooled, double z) {
  double lo = pooled.lo, hi = pooled.hi;
  for (int i = 0; i < 64; ++i) {
    const double mid = 0.5 * (lo + hi);
    const bool below = z <= 0 ? pooled.cdf(mid) < Phi(z) : pooled.survival(mid) > Phi(-z);
    (below ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// R-hat of infinitely long half chains with the given means and variances,
// and what the tolerance of an estimate needs.
struct PopulationRhat {
  double rhat;
  double W;            // mean within-chain variance
  double V;            // variance of the half-chain means, M - 1 divisor
  double spreadByVar;  // sum over halves of (mean - grand)^2 x variance
  double maxVar;
};

PopulationRhat FromMoments(const std::vector<double>& mean, const std::vector<double>& var) {
  const int M = static_cast<int>(mean.size());
  PopulationRhat p{};
  double grand = 0;
  for (int m = 0; m < M; ++m) grand += mean[m] / M;
  for (int m = 0; m < M; ++m) {
    p.W += var[m] / M;
    p.V += (mean[m] - grand) * (mean[m] - grand) / (M - 1);
    p.spreadByVar += (mean[m] - grand) * (mean[m] - grand) * var[m];
    p.maxVar = std::max(p.maxVar, var[m]);
  }
  p.rhat = std::sqrt(1 + p.V / p.W);
  return p;
}

// After exact normal scoring the pooled scores are N(0, 1), and half m's
// score has density phi(z) f_m(t) / f(t) at the t scored z, f the pooled
// density: its moments by Simpson's rule over z in [-8.5, 8.5], beyond which
// phi(z) < 1e-15.
PopulationRhat ScoreRhat(const Pooled& pooled) {
  const int M = pooled.M;
  const int intervals = 340;
  const double a = -8.5, h = 17.0 / intervals;
  std::vector<double> mean(M), var(M);
  for (int i = 0; i <= intervals; ++i) {
    const double z = a + i * h;
    const double weight = (i == 0 || i == intervals ? 1 : i % 2 == 1 ? 4 : 2) * h / 3;
    const double t = ScoreToValue(pooled, z);
    double f = 0;
    for (int j = 0; j < M; ++j) f += pooled.density(j, t) / M;
    for (int m = 0; m < M; ++m) {
      const double w = weight * phi(z) * pooled.density(m, t) / f;
      mean[m] += w * z;
      var[m] += w * z * z;
    }
  }
  for (int m = 0; m < M; ++m) var[m] -= mean[m] * mean[m];
  return FromMoments(mean, var);
}

// Half chains of independent normal draws, half j ~ N(mu_j, s_j^2): the raw
// draws, and the draws folded at the pooled median.
Pooled NormalHalves(const std::vector<double>& mu, const std::vector<double>& s) {
  const int M = static_cast<int>(mu.size());
  Pooled p;
  p.M = M;
  p.lo = -60;
  p.hi = 60;
  p.cdf = [=](double x) {
    double F = 0;
    for (int j = 0; j < M; ++j) F += Phi((x - mu[j]) / s[j]) / M;
    return F;
  };
  p.survival = [=](double x) {
    double F = 0;
    for (int j = 0; j < M; ++j) F += Phi(-(x - mu[j]) / s[j]) / M;
    return F;
  };
  p.density = [=](int j, double x) { return phi((x - mu[j]) / s[j]) / s[j]; };
  return p;
}

Pooled FoldedNormalHalves(const std::vector<double>& mu, const std::vector<double>& s) {
  const Pooled raw = NormalHalves(mu, s);
  const double median = ScoreToValue(raw, 0);
  const int M = raw.M;
  Pooled p;
  p.M = M;
  p.lo = 0;
  p.hi = 60;
  p.cdf = [=](double v) {
    double F = 0;
    for (int j = 0; j < M; ++j)
      F += (Phi((median + v - mu[j]) / s[j]) - Phi((median - v - mu[j]) / s[j])) / M;
    return F;
  };
  p.survival = [=](double v) {
    double F = 0;
    for (int j = 0; j < M; ++j)
      F += (Phi(-(median + v - mu[j]) / s[j]) + Phi((median - v - mu[j]) / s[j])) / M;
    return F;
  };
  p.density = [=](int j, double v) {
    return raw.density(j, median + v) + raw.density(j, median - v);
  };
  return p;
}

// How far an R-hat from M half chains of n independent draws may stray from
// its population value. R-hat^2 = (n - 1)/n + B/(n W): the half-chain means
// carry noise of variance var/n, which moves B/n through its cross term with
// the means' spread (normal, 5 standard errors) and through its own square
// (a chi-square with M - 1 degrees of freedom, bounded by its upper 1e-6
// quantile, 40.52 for M = 8 and 23.93 for the two halves of one chain); W's
// own noise is of relative size sqrt(2 / (M n)).
double RhatTolerance(const PopulationRhat& p, int M, double n) {
  const double q = M == 2 ? 23.93 : 40.52;
  const double cross = std::sqrt(4 * p.spreadByVar / ((M - 1.0) * (M - 1.0) * n)) / p.W;
  const double within = p.V / p.W * std::sqrt(2 / (M * n));
  const double square = q / (M - 1.0) * p.maxVar / p.W / n;
  return (5 * std::hypot(cross, within) + square) / (2 * p.rhat) + 1e-6;
}

struct Summary {
  double mean, se;
};

Summary Summarise(const std::vector<double>& x) {
  double s = 0, s2 = 0;
  for (const double v : x) s += v;
  const double mean = s / x.size();
  for (const double v : x) s2 += (v - mean) * (v - mean);
  return {mean, std::sqrt(s2 / (x.size() - 1) / x.size())};
}

}  // namespace

// Bulk ESS of AR(1) chains is S (1 - rho)/(1 + rho), above S for negative
// rho; each quantile's ESS is S over its indicator's autocorrelation time.
// Draws made 0/1 at their 30% quantile have that indicator's ESS for the bulk
// and the lower quantile, and a constant upper quantile indicator.
// Each case is repeated and the mean ratio of estimate to truth is compared
// with 1 within 5 standard errors of that mean plus the estimator's own bias:
// Geyer's truncation keeps a pair sum that is noise of size sqrt(2/S) about
// half the time, which lowers the ESS of independent draws by up to about
// 2/sqrt(S) (1% here); the truncated tail of the autocorrelations and the
// 1 - t/n shrinkage of the lag-t estimate are smaller still at this length.
// The bulk R-hat of agreeing chains has E[R-hat^2] = (n - 1)/(n - tau): var+
// is unbiased for the variance, while the within-chain variances of n
// correlated draws fall short of it by the factor (n - tau)/(n - 1).
TEST(Diagnostics, EffectiveSampleSizesOfAr1ChainsMatchTheirKnownValues) {
  struct Case {
    const char* name;
    double rho;
    double zeroBelow;  // 0: continuous draws; else P(draw = 0)
  };
  const std::vector<Case> cases = {
      {"independent normal draws", 0, 0},
      {"AR(1) rho 0.5", 0.5, 0},
      {"AR(1) rho 0.9", 0.9, 0},
      {"antithetic AR(1) rho -0.5, ESS above S", -0.5, 0},
      {"independent 0/1 draws", 0, 0.3},
      {"0/1 draws of an AR(1) rho 0.5", 0.5, 0.3},
  };
  const int C = 4, N = 10000, reps = 40;
  const double S = C * N, n = N / 2;
  const double bias = 2 / std::sqrt(S);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool binary = c.zeroBelow > 0;
    const double tauBulk = binary ? IndicatorTau(c.rho, c.zeroBelow) : (1 + c.rho) / (1 - c.rho);
    const double tauLower = binary ? tauBulk : IndicatorTau(c.rho, 0.05);
    std::vector<double> bulk, lower, upper, rhatBulk, rhatTail;
    for (int r = 0; r < reps; ++r) {
      ChainDraws chains = Ar1Chains(C, N, c.rho);
      if (binary) {
        const double cut = util::norminv_refined(c.zeroBelow);
        for (auto& chain : chains)
          for (double& x : chain) x = x <= cut ? 0 : 1;
      }
      const util::ConvergenceDiagnostics d = util::Diagnose(chains);
      ASSERT_EQ(d.status, DrawsStatus::kUsable);
      ASSERT_TRUE(d.essBulk && d.essTail && d.rhatBulk && d.rhatTail && d.rhat);
      EXPECT_EQ(*d.rhat, std::max(*d.rhatBulk, *d.rhatTail));
      bulk.push_back(*d.essBulk / (S / tauBulk));
      rhatBulk.push_back(*d.rhatBulk);
      rhatTail.push_back(*d.rhatTail);
      const auto lowerEss = util::QuantileEss(chains, 0.05);
      const auto upperEss = util::QuantileEss(chains, 0.95);
      ASSERT_TRUE(lowerEss);
      lower.push_back(*lowerEss / (S / tauLower));
      ASSERT_EQ(upperEss.has_value(), !binary);
      if (upperEss) upper.push_back(*upperEss / (S / tauLower));
      EXPECT_EQ(*d.essTail, upperEss ? std::min(*lowerEss, *upperEss) : *lowerEss);
    }
    const std::vector<std::pair<const char*, std::vector<double>>> ratios = {
        {"bulk", bulk}, {"lower quantile", lower}, {"upper quantile", upper}};
    for (const auto& [what, values] : ratios) {
      if (values.empty()) continue;
      const Summary s = Summarise(values);
      EXPECT_NEAR(s.mean, 1, 5 * s.se + bias) << what << " ESS over its known value";
    }
    const Summary b = Summarise(rhatBulk);
    EXPECT_NEAR(b.mean, std::sqrt((n - 1) / (n - tauBulk)), 5 * b.se) << "bulk R-hat";
    // The folded draws of independent chains are independent too.
    const Summary t = Summarise(rhatTail);
    if (c.rho == 0) {
      EXPECT_NEAR(t.mean, 1, 5 * t.se) << "tail R-hat";
    }
    EXPECT_LT(t.mean, 1.01);
  }
}

// Chains that disagree: split R-hat of C = 4 chains, or of a single chain,
// of independent normal draws against its population value, for the raw
// draws (from the halves' means and variances) and rank-normalised (by
// quadrature for exact normal scores). A shift in location, between chains or
// between the halves of each chain, moves the bulk R-hat; a wider chain or
// half with the same centre leaves the bulk at 1 and moves the tail R-hat,
// which sees the spread through the folded draws. A single chain has only
// its two halves to compare: a second half that has drifted away from the
// first is flagged as several chains that disagree are.
TEST(Diagnostics, RhatOfDisagreeingChainsMatchesItsPopulationValue) {
  struct Case {
    const char* name;
    std::vector<double> mean, scale;  // one entry per chain
    double drift;  // added to the second half of every chain
    bool bulkFlagged, tailFlagged;  // above 1.01
    double widen = 1;  // the second half of every chain stretched about its centre
  };
  const std::vector<Case> cases = {
      {"agreeing chains", {0, 0, 0, 0}, {1, 1, 1, 1}, 0, false, false},
      {"one chain shifted by half a standard deviation", {0, 0, 0, 0.5}, {1, 1, 1, 1}, 0, true,
       false},
      {"chains 0.2 standard deviations apart", {0, 0.2, 0.4, 0.6}, {1, 1, 1, 1}, 0, true, false},
      {"every chain's second half shifted by 0.4", {0, 0, 0, 0}, {1, 1, 1, 1}, 0.4, true, false},
      {"one chain twice as wide", {0, 0, 0, 0}, {1, 1, 1, 2}, 0, false, true},
      {"a single chain whose halves agree", {0}, {1}, 0, false, false},
      {"a single chain whose second half is shifted by 0.4", {0}, {1}, 0.4, true, false},
      {"a single chain whose second half is twice as wide", {0}, {1}, 0, false, true, 2},
  };
  const int N = 4000;
  const double n = N / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int C = static_cast<int>(c.mean.size()), M = 2 * C;
    std::vector<double> mu, s, var;
    for (int j = 0; j < C; ++j)
      for (const bool second : {false, true}) {
        const double scale = c.scale[j] * (second ? c.widen : 1);
        mu.push_back(c.mean[j] + (second ? c.drift : 0));
        s.push_back(scale);
        var.push_back(scale * scale);
      }
    ChainDraws chains = Ar1Chains(C, N, 0, c.mean, c.scale);
    for (int j = 0; j < C; ++j)
      for (int i = N / 2; i < N; ++i)
        chains[j][i] = c.mean[j] + (chains[j][i] - c.mean[j]) * c.widen + c.drift;

    const PopulationRhat raw = FromMoments(mu, var);
    const auto rawRhat = util::Rhat(util::SplitChains(chains));
    ASSERT_TRUE(rawRhat);
    EXPECT_NEAR(*rawRhat, raw.rhat, RhatTolerance(raw, M, n)) << "raw draws";

    const PopulationRhat bulk = ScoreRhat(NormalHalves(mu, s));
    const PopulationRhat tail = ScoreRhat(FoldedNormalHalves(mu, s));
    const util::ConvergenceDiagnostics d = util::Diagnose(chains);
    ASSERT_TRUE(d.rhatBulk && d.rhatTail && d.rhat);
    EXPECT_NEAR(*d.rhatBulk, bulk.rhat, RhatTolerance(bulk, M, n)) << "bulk";
    EXPECT_NEAR(*d.rhatTail, tail.rhat, RhatTolerance(tail, M, n)) << "tail";
    EXPECT_EQ(*d.rhatBulk > 1.01, c.bulkFlagged) << *d.rhatBulk;
    EXPECT_EQ(*d.rhatTail > 1.01, c.tailFlagged) << *d.rhatTail;
    EXPECT_EQ(*d.rhat > 1.01, c.bulkFlagged || c.tailFlagged);
  }
}

// A worked example in exact arithmetic: two chains of 12 draws with means
// 17/12 and 3/4 have W = 163/132, B/n = 2/9 and var+ = 65/48, so
// R-hat^2 = 715/652. Their autocorrelation pair sums P_0 .. P_4 are 0.898,
// 0.106, 0.253, 0.090, -0.084: P_2 is held down to P_1 (the monotone
// sequence), P_4 ends the sum before it counts, and tau = 7/5.
TEST(Diagnostics, RhatAndEssOfAWorkedExample) {
  const ChainDraws chains = {{0, 3, 0, 1, 1, 0, 2, 3, 3, 1, 0, 3},
                             {2, 0, 2, 1, 1, 0, 0, 2, 0, 0, 1, 0}};
  const auto rhat = util::Rhat(chains);
  const auto ess = util::EffectiveSampleSize(chains);
  ASSERT_TRUE(rhat && ess);
  EXPECT_NEAR(*rhat, std::sqrt(715.0 / 652.0), 1e-14);
  EXPECT_NEAR(*ess, 24 / 1.4, 1e-12);
}

// Chains of odd length lose their middle draw to the split, yet the median
// that the tail R-hat folds at and the quantiles of the tail ESS are those of
// every draw. Three chains of 11 draws: the median of all 33 draws is 62,
// that of the 30 split draws 65.5, and folded at 65.5 the tail R-hat would be
// 1.01746 instead of 0.98531. The 40% and 45% quantiles of all draws are
// 42.6 and 45.8, of the split draws 44.2 and 47.75: each moves a draw (43,
// 47) to the other side of its indicator, and an ESS of 17.508 and 21.522 to
// 28.010 and 12.964. Bulk values, from the split draws alone, are unchanged;
// 44.314 = S log10(S), the ceiling of an ESS of S = 30 draws. Reference values
// from an independent implementation of the paper's formulas.
TEST(Diagnostics, OddLengthsTakeTheMedianAndQuantilesOfEveryDraw) {
  const ChainDraws chains = {{81, 9, 72, 69, 97, 41, 93, 31, 97, 21, 22},
                             {70, 76, 47, 80, 98, 0, 27, 45, 25, 1, 74},
                             {8, 97, 62, 85, 71, 92, 20, 41, 23, 82, 43}};
  const util::ConvergenceDiagnostics d = util::Diagnose(chains);
  ASSERT_EQ(d.status, DrawsStatus::kUsable);
  ASSERT_TRUE(d.rhatBulk && d.rhatTail && d.essBulk && d.essTail);
  EXPECT_NEAR(*d.rhatTail, 0.98531, 1e-4);
  EXPECT_NEAR(*d.rhatBulk, 1.00408, 1e-4);
  EXPECT_NEAR(*d.essBulk, 30 * std::log10(30.0), 1e-9);
  EXPECT_NEAR(*d.essTail, 100.0 / 3, 1e-9);
  struct Case {
    double prob, ess;
  };
  for (const Case& c : {Case{0.40, 28.01020}, Case{0.45, 12.96417}}) {
    SCOPED_TRACE(c.prob);
    const auto ess = util::QuantileEss(chains, c.prob);
    ASSERT_TRUE(ess);
    EXPECT_NEAR(*ess, c.ess, 1e-4);
  }
}

// Ranks shared by ties and the (r - 3/8)/(S + 1/4) offset: S = 4 draws with
// ranks 4, 1, 2.5, 2.5. Reference values to 22 digits.
TEST(Diagnostics, RankNormalisationAveragesTiedRanks) {
  const ChainDraws z = util::RankNormalise({{3, 1}, {2, 2}});
  ASSERT_EQ(z.size(), 2u);
  EXPECT_NEAR(z[0][0], 1.049131397963971184848, 1e-14);   // Phi^-1(3.625 / 4.25)
  EXPECT_NEAR(z[0][1], -1.049131397963971184848, 1e-14);  // Phi^-1(0.625 / 4.25)
  EXPECT_EQ(z[1][0], 0.0);                                 // Phi^-1(2.125 / 4.25)
  EXPECT_EQ(z[1][1], 0.0);
}

// Draws that cannot be judged give a status and no values, never NaN; an odd
// length loses only its middle draw to the split.
TEST(Diagnostics, UnusableDrawsGiveNoValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ChainDraws chains;
    DrawsStatus status;
  };
  const std::vector<Case> cases = {
      {"no chains", {}, DrawsStatus::kNoChains},
      {"empty chains", {{}, {}}, DrawsStatus::kTooFewDraws},
      {"unequal lengths", {{1, 2, 3, 4}, {1, 2, 3, 4, 5}}, DrawsStatus::kUnequalLengths},
      {"three draws a chain", {{1, 2, 3}, {4, 5, 6}}, DrawsStatus::kTooFewDraws},
      {"a NaN draw", {{1, 2, nan, 4}, {1, 2, 3, 4}}, DrawsStatus::kNotFinite},
      {"an infinite draw", {{1, 2, 3, 4}, {1, -inf, 3, 4}}, DrawsStatus::kNotFinite},
      {"stuck at 0 in every chain", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, DrawsStatus::kConstant},
      {"four draws, one chain", {{1, 2, 3, 4}}, DrawsStatus::kUsable},
      {"draws near the largest double",
       {{1e308, -1e308, 1e308, 0, -1e308}, {-1e308, 1e308, 0, 1e308, 1e308}},
       DrawsStatus::kUsable},
      {"five draws", {{1, 5, 2, 4, 3}, {2, 4, 1, 3, 5}}, DrawsStatus::kUsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::ConvergenceDiagnostics d = util::Diagnose(c.chains);
    EXPECT_EQ(d.status, c.status);
    const bool usable = c.status == DrawsStatus::kUsable;
    for (const auto& value : {d.rhat, d.rhatBulk, d.rhatTail, d.essBulk, d.essTail}) {
      EXPECT_EQ(value.has_value(), usable);
      if (value) {
        EXPECT_TRUE(std::isfinite(*value) && *value > 0) << *value;
      }
    }
    EXPECT_EQ(util::QuantileEss(c.chains, 0.5).has_value(), usable);
  }
  EXPECT_EQ(util::SplitChains({{1, 2, 3, 4, 5}}), (ChainDraws{{1, 2}, {4, 5}}));
  // Unranked draws whose variance over- or underflows have no R-hat or ESS.
  for (const ChainDraws& chains : {ChainDraws{{1e200, -1e200}, {1e200, 0}},
                                   ChainDraws{{1e-200, 0}, {0, 2e-200}}}) {
    EXPECT_FALSE(util::Rhat(chains));
    EXPECT_FALSE(util::EffectiveSampleSize(chains));
  }
}

// Chains each stuck at its own value have not mixed at all: R-hat is
// infinite (and so flags them). Folded at the median 0.5 every draw is 0.5,
// so the tail R-hat has nothing to measure. The ESS stays finite: rho_t = 1
// at every lag, so split halves of 3 draws give tau = -1 + 2 P_0 = 3 and an
// ESS of 12/3, for the bulk and for the lower quantile (the upper quantile's
// indicator is constant).
TEST(Diagnostics, ChainsStuckAtDifferentValuesAreInfinitelyFarFromConverged) {
  const util::ConvergenceDiagnostics d =
      util::Diagnose({{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}});
  ASSERT_EQ(d.status, DrawsStatus::kUsable);
  ASSERT_TRUE(d.rhat && d.rhatBulk && d.essBulk && d.essTail);
  EXPECT_EQ(*d.rhatBulk, std::numeric_limits<double>::infinity());
  EXPECT_EQ(*d.rhat, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(d.rhatTail);
  EXPECT_DOUBLE_EQ(*d.essBulk, 4);
  EXPECT_DOUBLE_EQ(*d.essTail, 4);
}

// At most 1,000 draws, one stride for the whole chain, starting at the first.
TEST(Diagnostics, ThinningKeepsEvenlySpacedDraws) {
  struct Case {
    std::ptrdiff_t n, stride, kept;
  };
  const std::vector<Case> cases = {
      {0, 1, 0}, {999, 1, 999}, {1000, 1, 1000}, {1001, 2, 501}, {2500, 3, 834},
      {100000, 100, 1000}, {100001, 101, 991},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(util::ThinningStride(c.n), c.stride);
    std::vector<double> draws(c.n);
    for (std::ptrdiff_t i = 0; i < c.n; ++i) draws[i] = static_cast<double>(i);
    const std::vector<double> kept = util::Thin(draws);
    ASSERT_EQ(static_cast<std::ptrdiff_t>(kept.size()), c.kept);
    for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k], k * c.stride);
  }
  EXPECT_EQ(util::Thin({1, 2, 3}, 0), std::vector<double>{1});
}

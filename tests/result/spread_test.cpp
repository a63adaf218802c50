// The spread beside a posterior mean: its sd against the sample sd of the
// same draws, its quantiles against the exact ones of the stored draws
// (within the histogram's documented error, the width of the quantile's
// bin), and pooling against the concatenated draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "result/spread.h"

namespace {

// One scalar's draws as the 1 x 1 quantity a spread takes.
Array2D<double> Draw(double x) {
  Array2D<double> a(1, 1);
  a(0, 0) = x;
  return a;
}

// Two passes in extended precision: exact enough for draws far from 0.
double SampleSd(const std::vector<double>& x) {
  long double mean = 0;
  for (const double v : x) mean += v;
  mean /= static_cast<long double>(x.size());
  long double ss = 0;
  for (const double v : x) ss += (v - mean) * (v - mean);
  return static_cast<double>(std::sqrt(ss / static_cast<long double>(x.size() - 1)));
}

double Exact(std::vector<double> x, double p) { return SampleQuantile(x, p); }

// The widest inner bin a histogram can have over `watched` draws: the
// watched span widened by a quarter each side, over the bins.
double BinWidth(const std::vector<double>& watched) {
  const auto [lo, hi] = std::minmax_element(watched.begin(), watched.end());
  return 1.5 * (*hi - *lo) / kHistogramBins;
}

struct Case {
  const char* name;
  std::function<double(std::mt19937_64&)> draw;
};

const std::vector<Case> kShapes = {
    {"normal", [](std::mt19937_64& g) { return std::normal_distribution<>(3, 2)(g); }},
    {"skewed", [](std::mt19937_64& g) { return std::exponential_distribution<>(0.5)(g); }},
    {"two modes",
     [](std::mt19937_64& g) {
       return std::bernoulli_distribution(0.3)(g) ? std::normal_distribution<>(-4, 0.5)(g)
                                                  : std::normal_distribution<>(2, 1)(g);
     }},
    {"far from zero",
     [](std::mt19937_64& g) { return 1e9 + std::normal_distribution<>(0, 1e-3)(g); }},
};

}  // namespace

// Histograms, over a range the burn-in's last draws set: the sd is the
// sample sd of the kept draws and each quantile is within its bin's width of
// the exact quantile of the same draws; the measured error is far smaller.
TEST(Spread, HistogramQuantilesAndSdAgreeWithTheStoredDraws) {
  std::mt19937_64 g(11);
  for (const Case& c : kShapes) {
    SCOPED_TRACE(c.name);
    Spread s;
    s.Start(1, 1, QuantileSource::kHistogram, 0);
    std::vector<double> watched, kept;
    for (int t = 0; t < 200; ++t) watched.push_back(c.draw(g));
    for (const double x : watched) s.Watch(Draw(x));
    for (int t = 0; t < 20000; ++t) kept.push_back(c.draw(g));
    for (const double x : kept) s.Add(Draw(x));
    const Interval in = s.Summarise();
    const double sd = SampleSd(kept);
    EXPECT_NEAR(in.sd(0, 0), sd, 1e-9 * sd);
    const double bin = BinWidth(watched);
    for (const auto& [p, got] : {std::pair{0.05, in.low(0, 0)}, std::pair{0.95, in.high(0, 0)}}) {
      const double exact = Exact(kept, p);
      EXPECT_LE(std::abs(got - exact), bin) << p;
      // In practice a tenth of a bin or less: the draws are near uniform
      // within one bin.
      EXPECT_LE(std::abs(got - exact), 0.1 * bin) << p;
    }
  }
}

// Draws beyond the watched range land in the outer bins, which reach to the
// smallest and largest draw: the quantiles stay within those bins' width;
// a scalar that never moves has its one value as both quantiles.
TEST(Spread, OuterBinsAndConstantScalars) {
  std::mt19937_64 g(12);
  Spread s;
  s.Start(1, 2, QuantileSource::kHistogram, 0);
  std::vector<double> kept;
  Array2D<double> x(1, 2);
  for (int t = 0; t < 50; ++t) {
    x << std::normal_distribution<>(0, 0.05)(g), 7.5;
    s.Watch(x);
  }
  for (int t = 0; t < 5000; ++t) {
    x << std::normal_distribution<>(0, 1)(g), 7.5;
    kept.push_back(x(0, 0));
    s.Add(x);
  }
  const Interval in = s.Summarise();
  const auto [lo, hi] = std::minmax_element(kept.begin(), kept.end());
  EXPECT_NEAR(in.low(0, 0), Exact(kept, 0.05), std::abs(*lo));
  EXPECT_NEAR(in.high(0, 0), Exact(kept, 0.95), std::abs(*hi));
  EXPECT_EQ(in.low(0, 1), 7.5);
  EXPECT_EQ(in.high(0, 1), 7.5);
  EXPECT_EQ(in.sd(0, 1), 0);
}

// Stored draws give the exact quantiles; a loading's spread counts only the
// draws that include it, and one never included has no sd or quantile (NaN,
// an empty cell in the tables) rather than a made-up 0.
TEST(Spread, StoredDrawsAreExactAndCountOnlyIncludedLoadings) {
  std::mt19937_64 g(13);
  for (const QuantileSource source : {QuantileSource::kDraws, QuantileSource::kNormal}) {
    Spread s;
    s.Start(1, 3, source, 10);  // fewer than the draws: storage grows
    std::vector<double> included;
    Array2D<double> a(1, 3);
    for (int t = 0; t < 400; ++t) {
      const bool in = std::bernoulli_distribution(0.4)(g);
      const double v = std::normal_distribution<>(1, 0.3)(g);
      a << (in ? v : 0.0), 0.0, (t == 7 ? 2.5 : 0.0);
      if (in) included.push_back(v);
      s.AddNonZero(a);
    }
    const Interval r = s.Summarise();
    EXPECT_NEAR(r.Sd(0, 0), SampleSd(included), 1e-12);
    if (source == QuantileSource::kDraws) {
      EXPECT_DOUBLE_EQ(r.Low(0, 0), Exact(included, 0.05));
      EXPECT_DOUBLE_EQ(r.High(0, 0), Exact(included, 0.95));
    } else {
      double mean = 0;
      for (const double v : included) mean += v / static_cast<double>(included.size());
      EXPECT_NEAR(r.Low(0, 0), mean - 1.6448536 * r.Sd(0, 0), 1e-6);
      EXPECT_NEAR(r.High(0, 0), mean + 1.6448536 * r.Sd(0, 0), 1e-6);
    }
    EXPECT_TRUE(std::isnan(r.Sd(0, 1)) && std::isnan(r.Low(0, 1)) && std::isnan(r.High(0, 1)));
    // One draw: its value is both quantiles, and it has no sd.
    EXPECT_TRUE(std::isnan(r.Sd(0, 2)));
    EXPECT_EQ(r.Low(0, 2), 2.5);
    EXPECT_EQ(r.High(0, 2), 2.5);
  }
}

// Chains pooled: the sd is that of the concatenated draws, the stored
// draws' quantiles are exactly theirs, and the histograms' (each chain with
// its own range) are within the wider chain's bin of theirs.
TEST(Spread, PooledChainsAgreeWithTheirConcatenatedDraws) {
  std::mt19937_64 g(14);
  for (const QuantileSource source : {QuantileSource::kHistogram, QuantileSource::kDraws}) {
    std::vector<double> all, watched;
    Spread pooled;
    // Chains that sit in slightly different places and spreads, one of them
    // after another chain that never included the scalar.
    const double centre[3] = {0.0, 0.7, -0.4}, scale[3] = {1.0, 1.5, 0.8};
    for (int c = 0; c < 3; ++c) {
      Spread s;
      s.Start(1, 1, source, 100);
      for (int t = 0; t < 100; ++t) {
        const double x = std::normal_distribution<>(centre[c], scale[c])(g);
        watched.push_back(x);
        s.Watch(Draw(x));
      }
      for (int t = 0; t < 6000; ++t) {
        const double x = std::normal_distribution<>(centre[c], scale[c])(g);
        all.push_back(x);
        s.Add(Draw(x));
      }
      if (c == 0) {
        pooled = s;
      } else {
        pooled.Pool(s);
      }
    }
    const Interval in = pooled.Summarise();
    EXPECT_NEAR(in.sd(0, 0), SampleSd(all), 1e-9);
    const double tolerance = source == QuantileSource::kDraws ? 1e-12 : BinWidth(watched);
    EXPECT_NEAR(in.low(0, 0), Exact(all, 0.05), tolerance);
    EXPECT_NEAR(in.high(0, 0), Exact(all, 0.95), tolerance);
  }
}

// A spread whose counts and sums the caller keeps (the loadings', beside
// their running inclusion counts and sums) gives, alone and pooled, the
// summary of one that keeps its own, to rounding; the summary that takes
// the record's memory is the other's bit for bit, and leaves nothing
// behind; a column's divisor divides all it gives.
TEST(Spread, SumsKeptByTheCallerAndTheSummaryInPlaceChangeNothing) {
  std::mt19937_64 g(15);
  for (const QuantileSource source : {QuantileSource::kNormal, QuantileSource::kDraws}) {
    SCOPED_TRACE(static_cast<int>(source));
    Spread own[2], outside[2];
    Array2D<double> counts[2], sums[2];
    for (int c = 0; c < 2; ++c) {
      own[c].Start(2, 3, source, 4);
      outside[c].Start(2, 3, source, 4, false);
      counts[c].setZero(2, 3);
      sums[c].setZero(2, 3);
      Array2D<double> a(2, 3);
      for (int t = 0; t < 30; ++t) {
        for (Eigen::Index k = 0; k < a.size(); ++k)
          a.data()[k] = std::bernoulli_distribution(0.3 + 0.1 * k)(g)
                            ? std::normal_distribution<>(5 - k, 0.1 + k)(g)
                            : 0.0;
        a(1, 2) = 0;  // never included
        own[c].AddNonZero(a);
        outside[c].AddNonZero(a, {&counts[c], &sums[c]});
        counts[c].array() += (a.array() != 0).cast<double>();
        sums[c] += a;
      }
    }
    own[0].Pool(own[1]);
    outside[0].Pool(outside[1], {&counts[0], &sums[0]}, {&counts[1], &sums[1]});
    counts[0] += counts[1];
    sums[0] += sums[1];
    EXPECT_TRUE(outside[0].Valid({&counts[0], &sums[0]}));
    EXPECT_FALSE(outside[0].Valid({&counts[0], nullptr}));
    EXPECT_FALSE(outside[0].Valid({nullptr, &sums[0]}));
    EXPECT_EQ(outside[0].mShift.size() + outside[0].mSum.size() + outside[0].mCount.size(), 0);
    const Interval want = own[0].Summarise();
    const Interval copy = outside[0].Summarise({&counts[0], &sums[0]});
    Interval taken = outside[0].TakeSummary({&counts[0], &sums[0]});
    EXPECT_FALSE(outside[0].Started());
    EXPECT_TRUE(outside[0].Valid());
    auto close = [](double x, double y) {
      return std::isnan(x) ? std::isnan(y) : std::abs(x - y) <= 1e-12 * std::abs(y);
    };
    auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    for (Eigen::Index i = 0; i < 2; ++i)
      for (Eigen::Index j = 0; j < 3; ++j) {
        SCOPED_TRACE(::testing::Message() << i << "," << j);
        EXPECT_TRUE(close(copy.Sd(i, j), want.Sd(i, j))) << copy.Sd(i, j) << " " << want.Sd(i, j);
        EXPECT_TRUE(close(copy.Low(i, j), want.Low(i, j)));
        EXPECT_TRUE(close(copy.High(i, j), want.High(i, j)));
        EXPECT_TRUE(same(taken.Sd(i, j), copy.Sd(i, j)));
        EXPECT_TRUE(same(taken.Low(i, j), copy.Low(i, j)));
        EXPECT_TRUE(same(taken.High(i, j), copy.High(i, j)));
      }
    EXPECT_TRUE(std::isnan(taken.Low(1, 2)));
    const double sd = taken.Sd(0, 1), low = taken.Low(0, 1), high = taken.High(0, 1);
    taken.DivideColumn(1, 4);
    EXPECT_EQ(taken.Sd(0, 1), sd / 4);
    EXPECT_EQ(taken.Low(0, 1), low / 4);
    EXPECT_EQ(taken.High(0, 1), high / 4);
    EXPECT_EQ(taken.Low(0, 0), copy.Low(0, 0));
  }
}

// The one-array record beside the caller's sums (Welford's sum of squared
// deviations from the running mean, pooled by Chan et al.'s formula) gives
// the two-pass sd of the same draws to 1e-12 relative: for draws far from 0,
// where a plain sum of squares loses eight of their spread's digits, for a
// pool of parts of unequal counts and means, and with one part empty; under
// two draws the sd is NaN and, under kNormal, the one draw is both quantiles.
// A deviation from a mean of the sums is good to about eps |mean| / sd
// relative, so draws 1e4 sd from 0 still keep 1e-12; loadings sit far nearer.
TEST(Spread, OneArrayBesideTheCallersSumsGivesTheTwoPassSd) {
  // One scalar's spread, counts and sums, added to as KovaResult does:
  // the spread first, reading the totals before the draw.
  struct Part {
    Spread spread;
    Array2D<double> count = Array2D<double>::Zero(1, 1), sum = Array2D<double>::Zero(1, 1);
    Part() { spread.Start(1, 1, QuantileSource::kNormal, 0, false); }
    Totals totals() const { return {&count, &sum}; }
    void Add(double x) {
      spread.AddNonZero(Draw(x), totals());
      count(0, 0) += 1;
      sum(0, 0) += x;
    }
    void Pool(const Part& other) {
      spread.Pool(other.spread, totals(), other.totals());
      count += other.count;
      sum += other.sum;
    }
  };
  struct Case {
    const char* name;
    std::vector<int> counts;  // draws per part, pooled in order
    double centre[2], scale;  // parts' means, and the draws' sd
  };
  const std::vector<Case> cases = {
      {"one part", {500}, {2.0, 2.0}, 0.7},
      {"far from zero", {2000}, {1e6, 1e6}, 100},
      {"pool of unequal counts", {7, 1300}, {-0.3, 1.2}, 0.5},
      {"pool far from zero", {3, 250}, {1e6, 1e6 + 150}, 100},
      {"pool after an empty part", {0, 40}, {1.0, 1.0}, 0.2},
      {"pool of an empty part", {40, 0}, {1.0, 1.0}, 0.2},
      {"pool of single draws", {1, 1}, {0.5, -0.5}, 0.1},
      {"one draw", {1}, {3.5, 3.5}, 1.0},
      {"no draw", {0}, {0.0, 0.0}, 1.0},
  };
  std::mt19937_64 g(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> all;
    Part pooled;
    for (std::size_t p = 0; p < c.counts.size(); ++p) {
      Part part;
      for (int t = 0; t < c.counts[p]; ++t) {
        const double x = c.centre[p] + std::normal_distribution<>(0, c.scale)(g);
        all.push_back(x);
        part.Add(x);
      }
      pooled.Pool(part);
    }
    const Interval in = pooled.spread.Summarise(pooled.totals());
    if (all.size() < 2) {
      EXPECT_TRUE(std::isnan(in.Sd(0, 0)));
      if (all.empty()) {
        EXPECT_TRUE(std::isnan(in.Low(0, 0)) && std::isnan(in.High(0, 0)));
      } else {
        EXPECT_EQ(in.Low(0, 0), all[0]);
        EXPECT_EQ(in.High(0, 0), all[0]);
      }
      continue;
    }
    const double sd = SampleSd(all);
    EXPECT_NEAR(in.Sd(0, 0), sd, 1e-12 * sd);
    EXPECT_TRUE(pooled.spread.Valid(pooled.totals()));
  }
}

TEST(Spread, RangeSweepsAreTheLastFifthOfTheBurnInUpTo200) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {4, 1}, {100, 20}, {5000, 200}};
  for (const auto& [burnin, sweeps] : cases) EXPECT_EQ(RangeSweeps(burnin), sweeps) << burnin;
}

// A quantity with no scalars (no responses: an empty latent block) is
// watched, added and summarised without touching anything.
TEST(Spread, AnEmptyQuantityHasNothingToDo) {
  for (const QuantileSource source :
       {QuantileSource::kNormal, QuantileSource::kHistogram, QuantileSource::kDraws}) {
    Spread s;
    s.Start(0, 0, source, 5);
    const Array2D<double> none(0, 0);
    s.Watch(none);
    s.Add(none);
    s.AddNonZero(none);
    Spread t = s;
    s.Pool(t);
    EXPECT_TRUE(s.Valid());
    EXPECT_EQ(s.Summarise().sd.size(), 0);
  }
}

// The spread of a block of scalars over the kept draws, beside the running
// sums their means come from: the standard deviation and the 5% and 95%
// quantiles that the tables print next to each posterior mean.
//
// The standard deviation comes from sums of each scalar's deviations from a
// shift, its first kept draw: a posterior draw lies within a few standard
// deviations of the mean, so the sum of squares around it loses nothing to
// cancellation, as the plain sum of squares would for a scalar far from 0.
// A spread beside running sums of its own draws (the loadings', whose counts
// and sums the result keeps anyway) keeps one number per scalar instead of
// three: Welford's sum of squared deviations from the running mean that those
// sums give, pooled by Chan, Golub and LeVeque's formula.
//
// The quantiles come from one of three sources, chosen when the spread starts:
//  - kDraws: every kept draw is stored (when the run keeps its whole history
//    anyway), and the quantiles are exact: linear interpolation between order
//    statistics, rank p (n - 1).
//  - kHistogram: a fixed-memory histogram per scalar, kHistogramBins equal bins
//    over a range set from the last draws of the burn-in (RangeSweeps), their
//    span widened by a quarter on each side, with an underflow and an overflow
//    bin that reach to the smallest and largest kept draw. The quantile is
//    interpolated linearly within its bin (Kendall and Stuart's grouped-data
//    quantile), so it is off from the exact one by less than the width of
//    that bin, 1/kHistogramBins of the widened range for an inner bin.
//  - kNormal: no quantile is kept; mean -/+ 1.645 sd, the quantiles of a
//    normal distribution of the same mean and sd. Used for the loadings,
//    which are too many (rows x factors) for a histogram each.
//
// Chains are pooled exactly for the sums and the stored draws. Histograms of
// different chains have different bins, so the pool keeps each chain's
// histogram as a part, and a quantile is that of the mixture of the parts'
// interpolated distributions, weighted by their draws: what each chain alone
// would give, combined without any re-binning.
#pragma once

#include <vector>

#include "util/arrays.h"

enum class QuantileSource { kNormal = 0, kHistogram = 1, kDraws = 2 };

constexpr int kHistogramBins = 32;

// How many sweeps at the end of a burn-in of `burnin` sweeps set the
// histograms' range: the last fifth of it, at most 200 sweeps; 0 without
// burn-in, when the first kept draw sets it.
int RangeSweeps(int burnin);

// The summary of a spread, each member of the quantity's shape. NaN where
// the value is not defined: sd of fewer than two draws, anything of none.
// Read through Sd, Low and High, which give NaN for an entry the summary
// does not hold (a summary of sums without spreads).
struct Interval {
  Array2D<double> sd, low, high;  // low, high: the 5% and 95% quantiles
  // Under kNormal, the mean in place of low and high: two arrays of the
  // loadings' size fewer, the quantiles formed as they are read.
  Array2D<double> centre;
  // Each column's values divided by its entry as they are read (the design
  // loadings, reported per unit sd of their variable); empty: none.
  Array1D<double> divisor;

  double Sd(Eigen::Index i, Eigen::Index j) const;
  double Low(Eigen::Index i, Eigen::Index j) const { return Quantile(i, j, -1); }
  double High(Eigen::Index i, Eigen::Index j) const { return Quantile(i, j, 1); }
  bool Empty() const { return sd.size() == 0 && low.size() == 0 && centre.size() == 0; }
  // Divides column j by d from now on (on top of an earlier divisor).
  void DivideColumn(Eigen::Index j, double d);

 private:
  double Quantile(Eigen::Index i, Eigen::Index j, int side) const;
};

// The running sums a spread without its own reads, each of the quantity's
// shape: per scalar the number of draws added and their sum.
struct Totals {
  const Array2D<double>* count = nullptr;
  const Array2D<double>* sum = nullptr;
};

class Spread {
 public:
  // Starts the spread of a rows x cols quantity with no draws; `capacity`
  // draws of storage are set aside for kDraws. Without `ownSums` the
  // spread keeps no count or sum of draws per scalar: the caller keeps
  // them (the loadings' running counts and sums of the draws that include
  // them) and passes them to AddNonZero, Pool, Summarise and Valid.
  void Start(Eigen::Index rows, Eigen::Index cols, QuantileSource source, int capacity,
             bool ownSums = true);
  // Empties it: a spread never started adds and pools nothing.
  void Clear();
  bool Started() const { return mShape.size() == kShapeSize; }
  // Whether the record is one that Start and the updates can have left:
  // for a record read back from elsewhere.
  bool Valid(Totals totals = {}) const;

  // A draw of the burn-in's last sweeps, which widens the histogram range.
  void Watch(const Array2D<double>& draw);
  // A kept draw of every scalar.
  void Add(const Array2D<double>& draw);
  // A kept draw of the scalars that are not 0 (a NaN is not 0): the
  // loadings, summarised over the draws that include them. `totals`: the
  // caller's counts and sums before this draw, for a spread without its own.
  void AddNonZero(const Array2D<double>& draw, Totals totals = {});
  // Adds the draws of another chain's spread of the same quantity; the
  // caller's totals of each, before they are added, for spreads without
  // their own.
  void Pool(const Spread& other, Totals totals = {}, Totals otherTotals = {});
  Interval Summarise(Totals totals = {}) const;
  // The same summary, the record emptied: its sums of squares become the
  // sd and, under kNormal, its shifts the centre, so that the summary takes
  // no memory beside the record it comes from (with the caller's sums, the
  // centre is the one array it adds).
  Interval TakeSummary(Totals totals = {});

  // The record, as doubles so that it packs and checkpoints with the sums:
  // shape (rows, cols, source, parts); per scalar, each of the quantity's
  // shape, its count of draws, the shift, and the sum and sum of squares of
  // the deviations from it, or, when the caller keeps the counts and sums,
  // only the sum of squared deviations from the mean (the others empty);
  // per part and scalar (rows part * S + k) the histogram: range low, high,
  // smallest and largest draw, then underflow, bins, overflow; per stored
  // draw (rows) and scalar (columns) the draw, the first `count` rows of a
  // column filled.
  Array2D<double> mShape, mCount, mShift, mSum, mSquares, mHist, mDraws;

 private:
  static constexpr Eigen::Index kShapeSize = 4;
  static constexpr int kHistWidth = kHistogramBins + 6;
  Eigen::Index Scalars() const { return mSquares.size(); }
  QuantileSource Source() const { return static_cast<QuantileSource>(mShape(0, 2)); }
  bool OwnSums() const { return mCount.size() > 0 || Scalars() == 0; }
  // Scalar k's count of draws: its own, or the caller's.
  double Count(Eigen::Index k, Totals totals) const {
    return mCount.size() > 0 ? mCount.data()[k] : totals.count->data()[k];
  }
  // Whether the caller's totals fit this record.
  bool TotalsFit(Totals totals) const;
  // Adds draw x of scalar k, which has n draws summing to `sum` before it
  // (the sum read only when the caller keeps it).
  void AddOne(Eigen::Index k, double x, double n, double sum);
  // Scalar k's sd and mean over n draws (NaN sd under two draws); the mean
  // is its deviation from the shift when the spread keeps its own sums.
  void Moments(Eigen::Index k, double n, Totals totals, double& sd, double& mean) const;
  void Bin(Eigen::Index k, double x, double n);
  // A change in a piecewise-linear distribution function at x: its slope
  // (in draws per unit) changes by `slope`, and it jumps by `jump` draws.
  struct Event {
    double x, slope, jump;
  };
  double HistogramQuantile(Eigen::Index k, double p, std::vector<Event>& work) const;
};

// The p quantile of a sample by linear interpolation between its order
// statistics (rank p (n - 1)); `sample` is sorted in place. NaN when empty.
double SampleQuantile(std::vector<double>& sample, double p);

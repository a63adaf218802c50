// One bundle of every quantity the sampler reports. The sampler holds three:
// the current draw, the running sums over kept draws and the posterior
// summary, which is written to the summary files.
#pragma once

#include <cstddef>
#include <vector>

#include "result/spread.h"
#include "util/arrays.h"
#include "util/atomicfile.h"

// The most numbers (values x kept draws) a quantity's spread stores to give
// exact quantiles: 64 MB.
constexpr double kStoredDrawsLimit = 8e6;

class KovaResult {
 public:
  KovaResult() = default;
  virtual ~KovaResult() = default;
  // Moved, not copied, where it can be: a summary returned by value is as
  // large as the loadings several times over.
  KovaResult(const KovaResult&) = default;
  KovaResult& operator=(const KovaResult&) = default;
  KovaResult(KovaResult&&) = default;
  KovaResult& operator=(KovaResult&&) = default;

  // Sizes every member whose condition holds, filled with 0; levelRows is
  // the number of categorical levels over all categorical responses.
  void Init(int m, int K, int n, int q, int withPib2, bool xMask, int nH, int levelRows = 0);
  // Starts the spreads of the loadings, factors, latent responses and
  // linear predictors beside these running sums, for `kept` kept draws; with
  // `keepDraws` the quantiles of a quantity whose draws number at most
  // kStoredDrawsLimit come from every draw, the others' from histograms
  // (the factors' and responses') and a normal approximation (the
  // loadings'). Sums never started summarise without intervals.
  void StartSpreads(int kept, bool keepDraws);
  // A burn-in draw that sets the histograms' range (see RangeSweeps).
  void WatchRange(const KovaResult& draw);
  // Adds one draw into these running sums.
  void Accumulate(const KovaResult& draw, int withPib2);
  // Adds the running sums of another chain of the same shape into these:
  // every sum, the loadings' sums and counts of non-zero draws included, so
  // that Summarise over both chains' draws gives the pooled posterior.
  void Pool(const KovaResult& sums, int withPib2);
  // The summary of these running sums over nSamples kept draws.
  KovaResult Summarise(int nSamples, int withPib2) const;
  // The same, formed in place: these sums become their summary, so that the
  // two are never held side by side (at the end of a large fit, a dozen
  // arrays of the loadings' size).
  void BecomeSummary(int nSamples, int withPib2);
  // Writes the summary files into the working directory, replaced together.
  void Save(int withPib2) const;
  // Adds the summary files to `set`, to be replaced with the rest of it.
  void Save(FileSet& set, int withPib2) const;
  // Appends every member, its shape and the sizes with it, to `out` as
  // doubles, so that the sums of a chain run in another process reach the
  // pooling bit for bit.
  void Pack(std::vector<double>& out) const;
  // Reads back what Pack wrote, from in[at], and moves `at` past it. False
  // (the bundle then holds part of it) when the values there are not such a
  // record: cut short, or a count that is no count.
  bool Unpack(const std::vector<double>& in, std::size_t& at);
  // Calls f(array, name) for every member array of `r` (a KovaResult, const
  // or not), in the fixed order of a packed record and of a checkpoint.
  template <class R, class F>
  static void EachArray(R& r, F f) {
    f(r.mA, "mA");
    f(r.mBz, "mBz");
    f(r.mF, "mF");
    f(r.mTau, "mTau");
    f(r.mAlpha, "mAlpha");
    f(r.mG, "mG");
    f(r.mPsi, "mPsi");
    f(r.mPib, "mPib");
    f(r.mPib2, "mPib2");
    f(r.mPostPib, "mPostPib");
    f(r.mT, "mT");
    f(r.mZ, "mZ");
    f(r.mX, "mX");
    f(r.mLinear, "mLinear");
    f(r.mAbove, "mAbove");
    f(r.mLevel, "mLevel");
    for (auto* spread : {&r.mSpreadA, &r.mSpreadF, &r.mSpreadZ, &r.mSpreadLinear}) {
      f(spread->mShape, "a spread's shape");
      f(spread->mCount, "a spread's counts");
      f(spread->mShift, "a spread's shifts");
      f(spread->mSum, "a spread's sums");
      f(spread->mSquares, "a spread's sums of squared deviations");
      f(spread->mHist, "a spread's histograms");
      f(spread->mDraws, "a spread's draws");
    }
  }
  // Row (minus q) of the largest |mA| in `column`, scanning from row
  // column - offset; the first of equal values wins.
  int GetMaxBjIndex(int column, int offset) const;

  Array2D<double> mA;
  Array2D<double> mBz;
  Array2D<double> mF;
  Array1D<double> mTau;
  Array1D<double> mAlpha;
  Array1D<double> mG;
  Array1D<double> mPsi;
  Array1D<double> mPib;
  Array2D<double> mPib2;
  Array2D<double> mPostPib;
  Array2D<double> mT;
  Array2D<double> mZ;
  Array2D<double> mX;
  // The predictions behind the tables, q x n unless said: the linear
  // predictor of each response row; 1 where the latent response is above 0;
  // per categorical response and level (levelRows x n), 1 for the level
  // its latent stages give.
  Array2D<double> mLinear;
  Array2D<double> mAbove;
  Array2D<double> mLevel;
  // Running sums only: the spreads of mA (over the draws that include each
  // loading, as its mean, and from mBz and mA as its counts and sums), mF,
  // mZ and mLinear.
  Spread mSpreadA, mSpreadF, mSpreadZ, mSpreadLinear;
  // Summaries only: their standard deviations and 5% and 95% quantiles,
  // empty when the sums had no spreads.
  Interval mIntervalA, mIntervalF, mIntervalZ, mIntervalLinear;
  int mnRows = 0;
  int mnFactors = 0;
  int mnObservations = 0;
  int mnResponses = 0;
  bool mbXMask = false;
  int mnDesign = 0;
  int mnLevelRows = 0;
 private:
  // Adds every sum but the loadings' (mA, mBz), which a draw and a running
  // sum add in different ways.
  void AddPlainSums(const KovaResult& other, int withPib2);
};

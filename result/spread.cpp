/*
 * Keeps per-scalar records of sampled draws and turns them into standard deviations and 5% and 95%
 * quantiles. Start fixes the layout, Watch may then widen the histogram ranges, and Add or
 * AddNonZero feed each draw through AddOne, which updates the quantile source and the squared
 * deviations together. Pool merges a second record, after which Summarise or TakeSummary builds an
 * Interval that applies column divisors when it is read. When the caller keeps counts and sums,
 * they must still be the values from before the draw or the pooling when they are passed in.
 */
#include "result/spread.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The 95% quantile of the standard normal distribution.
constexpr double kNormal95 = 1.6448536269514722;

// Columns of a histogram row. The overflow count sits at kFirstBin + kHistogramBins = 37, the last
// of the kHistWidth = 38 columns.
enum HistColumn { kLow = 0, kHigh = 1, kMin = 2, kMax = 3, kUnder = 4, kFirstBin = 5 };

}  // namespace

// Adding 4 before the division rounds the fifth up: a burn-in of 7 gives 11 / 5 = 2 sweeps, and
// one of 0 gives 4 / 5 = 0. The cap of 200 is reached from a burn-in of 996.
int RangeSweeps(int burnin) { return std::min((std::max(burnin, 0) + 4) / 5, 200); }

// With 11 values and p = 0.05, h is 0.5, so the result lies halfway between the smallest and the
// second smallest value.
double SampleQuantile(std::vector<double>& sample, double p) {
  if (sample.empty()) return kNaN;
  std::sort(sample.begin(), sample.end());
  const double h = p * static_cast<double>(sample.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(h));
  // With a single value, or p = 1, below is already the last index; the cap keeps the upper
  // neighbour inside the sample.
  const std::size_t above = std::min(below + 1, sample.size() - 1);
  return sample[below] + (h - static_cast<double>(below)) * (sample[above] - sample[below]);
}

// Discards whatever an earlier run left. mSquares is sized in both modes, so its size serves as
// the number of scalars, while an empty mCount marks a spread whose counts and sums the caller
// keeps.
void Spread::Start(Eigen::Index rows, Eigen::Index cols, QuantileSource source, int capacity,
                   bool ownSums) {
  const Eigen::Index S = rows * cols;
  mShape.resize(1, kShapeSize);
  mShape << static_cast<double>(rows), static_cast<double>(cols), static_cast<double>(source), 1;
  for (Array2D<double>* a : {&mCount, &mShift, &mSum}) {
    if (ownSums) a->setZero(rows, cols); else a->resize(0, 0);
  }
  mSquares.setZero(rows, cols);
  mHist.resize(0, 0);
  mDraws.resize(0, 0);
  if (source == QuantileSource::kHistogram) {
    mHist.setZero(S, kHistWidth);
    // No range yet: the first watched or kept draw sets it.
    mHist.col(kLow).setConstant(std::numeric_limits<double>::infinity());
    // The inverted range (low above high) makes the first min and max take the value itself, and
    // is what Bin tests to see that no draw was watched.
    mHist.col(kHigh).setConstant(-std::numeric_limits<double>::infinity());
  }
  // At least one row, since AddOne makes room by doubling and twice 0 rows would stay 0.
  if (source == QuantileSource::kDraws) mDraws.setZero(std::max(capacity, 1), S);
}

// The shape is compared with mSquares, the one per-scalar array present in both modes. A caller's
// totals are ignored when the spread has its own sums.
bool Spread::TotalsFit(Totals totals) const {
  if (OwnSums()) return true;
  for (const Array2D<double>* a : {totals.count, totals.sum})
    if (a == nullptr || a->rows() != mSquares.rows() || a->cols() != mSquares.cols()) return false;
  return true;
}

// Checks run from the shape outwards, because the later ones index arrays by sizes that the
// earlier ones have confirmed.
bool Spread::Valid(Totals totals) const {
  if (!Started())
    return mCount.size() == 0 && mShift.size() == 0 && mSum.size() == 0 &&
           mSquares.size() == 0 && mHist.size() == 0 && mDraws.size() == 0;
  const double rows = mShape(0, 0), cols = mShape(0, 1), source = mShape(0, 2),
               parts = mShape(0, 3);
  // Written as a negated conjunction so that a NaN, which fails every comparison, is rejected
  // before the casts to an index.
  for (const double v : {rows, cols, source, parts})
    if (!(v >= 0 && v == std::floor(v) && v < 1e12)) return false;
  const auto R = static_cast<Eigen::Index>(rows), C = static_cast<Eigen::Index>(cols);
  const Eigen::Index S = R * C;
  if (source > 2 || parts < 1) return false;
  if (mSquares.rows() != R || mSquares.cols() != C) return false;
  // Either all three sums of its own or none.
  const bool own = mCount.size() > 0;
  for (const Array2D<double>* a : {&mCount, &mShift, &mSum})
    if (own ? a->rows() != R || a->cols() != C : a->size() != 0) return false;
  if (!TotalsFit(totals)) return false;
  for (Eigen::Index k = 0; k < S; ++k) {
    const double n = Count(k, totals);
    if (!(n >= 0 && n == std::floor(n))) return false;
    // Summarise reads the first n rows of a column, so a count above the stored rows would read
    // past the array.
    if (Source() == QuantileSource::kDraws && n > static_cast<double>(mDraws.rows())) return false;
  }
  switch (Source()) {
    case QuantileSource::kNormal:
      // Only histograms gain parts when pooled; stored draws are joined into one block and sums
      // into one set, so the other sources stay at 1.
      return parts == 1 && mHist.size() == 0 && mDraws.size() == 0;
    case QuantileSource::kHistogram:
      return mHist.rows() == static_cast<Eigen::Index>(parts) * S && mHist.cols() == kHistWidth &&
             mDraws.size() == 0;
    case QuantileSource::kDraws:
      return parts == 1 && mHist.size() == 0 && mDraws.cols() == S;
  }
  return false;
}

void Spread::Clear() {
  for (Array2D<double>* a : {&mShape, &mCount, &mShift, &mSum, &mSquares, &mHist, &mDraws})
    a->resize(0, 0);
}

// The count of scalar 0 stands for all of them here, as Add counts every scalar with each draw.
// The draw must have the shape given to Start.
void Spread::Watch(const Array2D<double>& draw) {
  // Once draws are kept the range is fixed; a histogram keeps its own counts.
  if (!Started() || Source() != QuantileSource::kHistogram || Scalars() == 0 ||
      mCount.size() == 0 || mCount.data()[0] > 0)
    return;
  const double* x = draw.data();
  for (Eigen::Index k = 0; k < Scalars(); ++k) {
    // An infinite end would give the bins an infinite width.
    if (!std::isfinite(x[k])) continue;
    mHist(k, kLow) = std::min(mHist(k, kLow), x[k]);
    mHist(k, kHigh) = std::max(mHist(k, kHigh), x[k]);
  }
}

// Expects a finite x and the count n before this draw. The range is fixed at n = 0, because moving
// it later would leave earlier counts in bins with other edges.
void Spread::Bin(Eigen::Index k, double x, double n) {
  auto h = mHist.row(k);
  if (n == 0) {
    // The first kept draw fixes the range: the burn-in's, or, without one,
    // this draw alone, widened by a quarter of its span on each side.
    if (!(h(kLow) <= h(kHigh))) h(kLow) = h(kHigh) = x;
    // A watched range of 0 to 4 becomes -1 to 5. A range of one point stays one point, and later
    // draws that differ from it go to the underflow or overflow bin.
    const double quarter = (h(kHigh) - h(kLow)) / 4;
    h(kLow) -= quarter;
    h(kHigh) += quarter;
    // Start left 0 in both, which would otherwise count as an observed extreme.
    h(kMin) = h(kMax) = x;
  }
  h(kMin) = std::min(h(kMin), x);
  h(kMax) = std::max(h(kMax), x);
  const double low = h(kLow), width = h(kHigh) - h(kLow);
  Eigen::Index at;
  if (x < low) {
    at = kUnder;
  } else if (x > h(kHigh)) {
    at = kFirstBin + kHistogramBins;
  } else {
    // With the range -1 to 5, x = 2 gives 3 / 6 * 32 = bin 16. The upper end x = 5 gives 32, which
    // the next line brings back to the last bin, 31. A zero width would divide 0 by 0.
    const double b = width > 0 ? std::floor((x - low) / width * kHistogramBins) : 0.0;
    at = kFirstBin + std::min<Eigen::Index>(static_cast<Eigen::Index>(b), kHistogramBins - 1);
  }
  h(at) += 1;
}

// The quantile source is updated first, from the count before this draw; the spread's own count
// goes up only at the end.
void Spread::AddOne(Eigen::Index k, double x, double n, double sum) {
  const QuantileSource source = Source();
  if (source == QuantileSource::kHistogram && std::isfinite(x)) Bin(k, x, n);
  if (source == QuantileSource::kDraws) {
    // The count so far is the next free row of this scalar's column. Columns can fill at different
    // rates, since AddNonZero skips zeros.
    const auto at = static_cast<Eigen::Index>(n);
    // More draws than the run said it keeps (a screening run): room doubles.
    if (at >= mDraws.rows()) mDraws.conservativeResize(2 * mDraws.rows(), Eigen::NoChange);
    mDraws(at, k) = x;
  }
  if (mCount.size() == 0) {
    // Welford: M2 += (x - mean before) (x - mean after), both means from
    // the caller's sums, so that they are the means the summary divides out.
    if (n > 0) mSquares.data()[k] += (x - sum / n) * (x - (sum + x) / (n + 1));
    return;
  }
  double& shift = mShift.data()[k];
  // The first draw becomes the shift, so its own deviation is 0.
  if (n == 0) shift = x;
  const double d = x - shift;
  mSum.data()[k] += d;
  mSquares.data()[k] += d * d;
  mCount.data()[k] += 1;
}

void Spread::Add(const Array2D<double>& draw) {
  if (!Started()) return;
  if (!OwnSums()) Fail("A spread without sums of its own was given a draw without them");
  const double* x = draw.data();
  for (Eigen::Index k = 0; k < Scalars(); ++k) AddOne(k, x[k], mCount.data()[k], 0);
}

// The caller adds the draw to its own counts and sums only after this call; otherwise the means
// and the storage row would be one draw ahead.
void Spread::AddNonZero(const Array2D<double>& draw, Totals totals) {
  if (!Started()) return;
  if (!TotalsFit(totals)) Fail("A spread without sums of its own was given none that fit");
  const double* x = draw.data();
  const double* sum = OwnSums() ? nullptr : totals.sum->data();
  for (Eigen::Index k = 0; k < Scalars(); ++k)
    if (x[k] != 0) AddOne(k, x[k], Count(k, totals), sum ? sum[k] : 0);
}

void Spread::Pool(const Spread& other, Totals totals, Totals otherTotals) {
  if (!Started() || !other.Started()) return;
  // Rows, columns and source must agree; the fourth entry, the number of parts, may differ, since
  // either side may already be a pool.
  if (mShape.leftCols(3) != other.mShape.leftCols(3) ||
      (mCount.size() == 0) != (other.mCount.size() == 0))
    Fail("The spreads of two chains to pool are of different quantities");
  if (!TotalsFit(totals) || !other.TotalsFit(otherTotals))
    Fail("A spread without sums of its own was given none that fit");
  const Eigen::Index S = Scalars();
  if (Source() == QuantileSource::kDraws) {
    Array2D<double> both(mDraws.rows() + other.mDraws.rows(), S);
    for (Eigen::Index k = 0; k < S; ++k) {
      // Each column is packed by its own counts: with 3 and 2 draws, rows 0 to 2 come from this
      // chain and rows 3 and 4 from the other. This has to precede the update of mCount below,
      // which would make the counts too large.
      const auto a = static_cast<Eigen::Index>(Count(k, totals));
      const auto b = static_cast<Eigen::Index>(other.Count(k, otherTotals));
      both.col(k).head(a) = mDraws.col(k).head(a);
      both.col(k).segment(a, b) = other.mDraws.col(k).head(b);
    }
    mDraws = std::move(both);
  }
  if (Source() == QuantileSource::kHistogram) {
    Array2D<double> parts(mHist.rows() + other.mHist.rows(), kHistWidth);
    // Whole parts are stacked, so the row part * S + k still finds scalar k of each part.
    parts << mHist, other.mHist;
    mHist = std::move(parts);
    mShape(0, 3) += other.mShape(0, 3);
  }
  if (!OwnSums()) {
    for (Eigen::Index k = 0; k < S; ++k) {
      const double na = Count(k, totals), nb = other.Count(k, otherTotals);
      // A side without draws has no mean, and forming delta would divide 0 by 0; hence this test
      // and the next.
      if (nb == 0) continue;
      double& squares = mSquares.data()[k];
      if (na == 0) {
        squares = other.mSquares.data()[k];
        continue;
      }
      // Chan et al.: M2 = M2a + M2b + delta^2 na nb / (na + nb).
      const double delta = otherTotals.sum->data()[k] / nb - totals.sum->data()[k] / na;
      squares += other.mSquares.data()[k] + delta * delta * (na * nb / (na + nb));
    }
    return;
  }
  for (Eigen::Index k = 0; k < S; ++k) {
    const double nb = other.Count(k, otherTotals);
    if (nb == 0) continue;
    double& shift = mShift.data()[k];
    double& sum = mSum.data()[k];
    double& squares = mSquares.data()[k];
    // Without draws this chain's shift means nothing yet, so the other chain's record is taken
    // over whole.
    if (mCount.data()[k] == 0) {
      shift = other.mShift.data()[k];
      sum = other.mSum.data()[k];
      squares = other.mSquares.data()[k];
      mCount.data()[k] = nb;
      continue;
    }
    // The other chain's deviations, moved to this chain's shift.
    const double delta = other.mShift.data()[k] - shift;
    const double theirs = other.mSum.data()[k];
    // Expands the sum of (d + delta)^2. With shift 10 here and draws 12, 13 there (shift 12, sum
    // 1, squares 1), delta = 2 adds 1 + 2 * (2 + 4) = 13 = 2^2 + 3^2, and the sum gains 1 + 4 = 5.
    squares += other.mSquares.data()[k] + delta * (2 * theirs + nb * delta);
    sum += theirs + nb * delta;
    mCount.data()[k] += nb;
  }
}

// Needs n > 0, which both callers check, as the mean divides by it.
void Spread::Moments(Eigen::Index k, double n, Totals totals, double& sd, double& mean) const {
  sd = kNaN;
  if (!OwnSums()) {
    mean = totals.sum->data()[k] / n;
    if (n >= 2) sd = std::sqrt(std::max(0.0, mSquares.data()[k] / (n - 1)));
    return;
  }
  const double sum = mSum.data()[k];
  mean = sum / n;
  // Draws 10 and 12 have shift 10, sum 2 and squares 4, so the variance is (4 - 2 * 1) / 1 = 2.
  // Rounding can take the difference just below 0, hence the floor before the root.
  if (n >= 2) sd = std::sqrt(std::max(0.0, (mSquares.data()[k] - sum * mean) / (n - 1)));
}

// Turns each bin into a stretch of constant density, adds those of all parts as slope changes, and
// walks the resulting distribution function. Counts are never normalised per part, which is what
// weights each chain by its draws.
double Spread::HistogramQuantile(Eigen::Index k, double p, std::vector<Event>& work) const {
  const Eigen::Index S = Scalars();
  const auto parts = static_cast<Eigen::Index>(mShape(0, 3));
  work.clear();
  double total = 0;
  auto segment = [&](double left, double right, double count, double lowest, double highest) {
    if (count <= 0) return;
    total += count;
    // Clipped to the observed extremes, so that no mass is spread where the chain had no draws; a
    // stretch reduced to a point becomes a jump.
    left = std::max(left, lowest);
    right = std::max(left, std::min(right, highest));
    if (right > left) {
      const double slope = count / (right - left);
      work.push_back({left, slope, 0});
      work.push_back({right, -slope, 0});
    } else {
      work.push_back({left, 0, count});
    }
  };
  for (Eigen::Index part = 0; part < parts; ++part) {
    const auto h = mHist.row(part * S + k);
    const double low = h(kLow), high = h(kHigh), mn = h(kMin), mx = h(kMax);
    const double step = (high - low) / kHistogramBins;
    segment(mn, low, h(kUnder), mn, mx);
    for (int b = 0; b < kHistogramBins; ++b) {
      const double left = low + b * step;
      // The last edge is high itself rather than a sum of steps, so that it meets the overflow
      // stretch without a rounding gap.
      const double right = b + 1 == kHistogramBins ? high : low + (b + 1) * step;
      segment(left, right, h(kFirstBin + b), mn, mx);
    }
    segment(high, mx, h(kFirstBin + kHistogramBins), mn, mx);
  }
  if (total == 0) return kNaN;
  // Events at the same x need no order of their own, as the zero distance between them adds
  // nothing to F.
  std::sort(work.begin(), work.end(), [](const Event& a, const Event& b) { return a.x < b.x; });
  const std::vector<Event>& events = work;
  const std::size_t n = work.size();
  // Walk the distribution function of the draws up to p of them.
  const double target = p * total;
  double F = 0, slope = 0, x = events[0].x;
  for (std::size_t e = 0; e < n; ++e) {
    const double next = F + slope * (events[e].x - x);
    // Ten draws spread over 0 to 1 have slope 10; for p = 0.05 the target is 0.5 and the result 0
    // + 0.5 / 10 = 0.05.
    if (next >= target && slope > 0) return x + (target - F) / slope;
    F = next;
    x = events[e].x;
    F += events[e].jump;
    if (F >= target) return x;
    slope += events[e].slope;
  }
  // Reached when rounding leaves F just short of the target; the answer is then the last event,
  // the upper end of the distribution.
  return x;
}

Interval Spread::Summarise(Totals totals) const {
  Interval out;
  if (!Started()) return out;
  if (!TotalsFit(totals)) Fail("A spread without sums of its own was given none that fit");
  const auto rows = static_cast<Eigen::Index>(mShape(0, 0));
  const auto cols = static_cast<Eigen::Index>(mShape(0, 1));
  const bool normal = Source() == QuantileSource::kNormal;
  // Everything starts as NaN, so a scalar without draws can simply be skipped below.
  out.sd.setConstant(rows, cols, kNaN);
  if (normal) {
    out.centre.setConstant(rows, cols, kNaN);
  } else {
    out.low.setConstant(rows, cols, kNaN);
    out.high.setConstant(rows, cols, kNaN);
  }
  std::vector<Event> events;
  std::vector<double> sample;
  for (Eigen::Index k = 0; k < Scalars(); ++k) {
    const double n = Count(k, totals);
    if (n == 0) continue;
    double sd, mean;
    Moments(k, n, totals, sd, mean);
    out.sd.data()[k] = sd;
    switch (Source()) {
      case QuantileSource::kNormal:
        // With its own sums the mean from Moments is a deviation, so the shift is added back.
        out.centre.data()[k] = OwnSums() ? mShift.data()[k] + mean : mean;
        break;
      case QuantileSource::kHistogram:
        out.low.data()[k] = HistogramQuantile(k, 0.05, events);
        out.high.data()[k] = HistogramQuantile(k, 0.95, events);
        break;
      case QuantileSource::kDraws:
        // The draws are copied because SampleQuantile sorts its argument; only the first n rows of
        // the column hold draws of this scalar.
        sample.clear();
        for (Eigen::Index t = 0; t < static_cast<Eigen::Index>(n); ++t)
          sample.push_back(mDraws(t, k));
        out.low.data()[k] = SampleQuantile(sample, 0.05);
        out.high.data()[k] = SampleQuantile(sample, 0.95);
        break;
    }
  }
  return out;
}

Interval Spread::TakeSummary(Totals totals) {
  // Only kNormal can be formed in place, as its two outputs fit the two arrays already there; the
  // other sources build a separate summary and then empty the record.
  if (!Started() || Source() != QuantileSource::kNormal) {
    Interval out = Summarise(totals);
    Clear();
    return out;
  }
  if (!TotalsFit(totals)) Fail("A spread without sums of its own was given none that fit");
  Interval out;
  if (!OwnSums()) out.centre.resize(mSquares.rows(), mSquares.cols());
  // Each scalar's sd and centre from its own sums alone, written over them.
  for (Eigen::Index k = 0; k < Scalars(); ++k) {
    const double n = Count(k, totals);
    double sd = kNaN, mean = kNaN;
    if (n > 0) Moments(k, n, totals, sd, mean);
    if (OwnSums())
      mShift.data()[k] = n > 0 ? mShift.data()[k] + mean : kNaN;
    else
      out.centre.data()[k] = n > 0 ? mean : kNaN;
    mSquares.data()[k] = sd;
  }
  // Read before the move: OwnSums looks at the size of mSquares, and once that is moved out it
  // could report true and replace the caller-based centre with an empty mShift.
  const bool own = OwnSums();
  out.sd = std::move(mSquares);
  if (own) out.centre = std::move(mShift);
  Clear();
  return out;
}

double Interval::Sd(Eigen::Index i, Eigen::Index j) const {
  if (i >= sd.rows() || j >= sd.cols()) return kNaN;
  return j < divisor.size() ? sd(i, j) / divisor(j) : sd(i, j);
}

// A negative side asks for the lower quantile, otherwise the upper. A filled centre marks a normal
// summary: mean 2 and sd 1 give about 0.355 and 3.645.
double Interval::Quantile(Eigen::Index i, Eigen::Index j, int side) const {
  double v;
  if (centre.size() > 0) {
    if (i >= centre.rows() || j >= centre.cols()) return kNaN;
    // A normal distribution's 5% and 95% quantiles; one draw is both.
    const double s = sd(i, j);
    // With one draw the sd is NaN but the centre is known, so both quantiles equal it; without
    // draws the centre is NaN and carries through.
    const double half = std::isnan(s) ? 0.0 : kNormal95 * s;
    v = side < 0 ? centre(i, j) - half : centre(i, j) + half;
  } else {
    const Array2D<double>& a = side < 0 ? low : high;
    if (i >= a.rows() || j >= a.cols()) return kNaN;
    v = a(i, j);
  }
  return j < divisor.size() ? v / divisor(j) : v;
}

// Dividing column 2 by 4 when there is no divisor yet gives 1, 1, 4, and dividing it by 2
// afterwards gives 8 there. The stored values are untouched.
void Interval::DivideColumn(Eigen::Index j, double d) {
  if (divisor.size() <= j) {
    const Eigen::Index had = divisor.size();
    divisor.conservativeResize(j + 1);
    // The resize leaves new entries unset; ones keep the columns in between unchanged and give the
    // product below its starting value.
    divisor.tail(j + 1 - had).setOnes();
  }
  divisor(j) *= d;
}

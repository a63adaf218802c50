// Small random sampler states built in memory, and the checks every update
// must pass: the residual equals the modelled data minus loadings times
// factors for kept observations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sampler/kova.h"
#include "settings/model.h"
#include "util/random.h"

namespace testing_kova {

struct StateSetup {
  int n = 30;
  int p = 12;
  int k = 2;
  int nB = 1;
  int nC = 1;  // each categorical response has codes 0..2
  int nS = 1;
  int nT = 1;
  int nH = 1;
  int heldOut = 3;           // the last observations get weight 0
  bool xMask = true;         // about 10% of X entries masked
  double responseMissing = 0.15;
  int shape = 2;
  int withPib2 = 1;
};

// Draws a small data set (rows: binary, categorical, survival, continuous,
// then X) and loads it into a fresh sampler as LoadData would, without files.
inline std::unique_ptr<Kova> MakeSampler(Model& model, const StateSetup& s) {
  auto kova = std::make_unique<Kova>();
  Normal normal;
  const int nResp = s.nB + s.nC + s.nS + s.nT;
  const int rows = nResp + s.p;
  model.NObservations = s.n;
  model.NVariables = rows;
  model.NBinaryResponses = s.nB;
  model.NCategoricalResponses = s.nC;
  model.NSurvivalResponses = s.nS;
  model.NContinuousResponses = s.nT;
  model.NDesignVariables = s.nH;
  model.NLatentFactors = s.k;
  model.ShapeOfB = s.shape;
  model.PriorPiStandard = s.withPib2;

  Kova& K = *kova;
  K.mnRows = rows;
  K.mnObservations = s.n;
  K.mWeights = Array1D<double>::Ones(s.n);
  for (int j = s.n - s.heldOut; j < s.n; ++j) K.mWeights(j) = 0;
  K.mnExcluded = s.heldOut;
  K.mData.resize(rows, s.n);
  Array2D<double> f(s.k, s.n);
  for (int t = 0; t < s.k; ++t)
    for (int j = 0; j < s.n; ++j) f(t, j) = normal.Next();
  for (int j = 0; j < s.n; ++j) {
    const double eta = s.k > 0 ? f(0, j) : normal.Next();
    int r = 0;
    for (int b = 0; b < s.nB; ++b) K.mData(r++, j) = eta + 0.5 * normal.Next() > 0 ? 1 : 0;
    for (int c = 0; c < s.nC; ++c) K.mData(r++, j) = (j % 3);
    for (int c = 0; c < s.nS; ++c) K.mData(r++, j) = std::exp(1 + 0.5 * eta + 0.3 * normal.Next());
    for (int c = 0; c < s.nT; ++c) K.mData(r++, j) = eta + 0.5 * normal.Next();
    for (int i = 0; i < s.p; ++i) {
      double x = 5 + 0.5 * normal.Next();
      for (int t = 0; t < s.k; ++t)
        if (i == t || (i > s.k && (i + t) % 3 == 0)) x += f(t, j);
      K.mData(r++, j) = x;
    }
  }
  EXPECT_TRUE(K.ReformatData(s.nB, s.nC, s.nS, s.nT));
  const int q = K.mnResponses;
  K.mYMask.setZero(q, s.n);
  Uniform u;
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < s.n; ++j)
      if (u.Next() < s.responseMissing) K.mYMask(i, j) = 1;
  // Survival entries: some right-censored (mask 2).
  for (int i = q - s.nT - s.nS; i < q - s.nT; ++i)
    for (int j = 0; j < s.n; j += 4) K.mYMask(i, j) = 2;
  // Every indicator row of a categorical response shares its mask.
  for (int c = 0; c < K.mnCategorical; ++c)
    for (int i = K.mCategoryRows(c, 1) + 1; i < K.mCategoryRows(c, 2); ++i)
      K.mYMask.row(i) = K.mYMask.row(K.mCategoryRows(c, 1));
  K.mbXMask = s.xMask;
  if (s.xMask) {
    K.mXMask.setZero(s.p, s.n);
    for (int i = 0; i < s.p; ++i)
      for (int j = 0; j < s.n; ++j)
        if (u.Next() < 0.1 && j > 1) K.mXMask(i, j) = 1;
  }
  K.mH = Array2D<double>::Ones(s.n, s.nH);
  for (int c = 1; c < s.nH; ++c)
    for (int j = 0; j < s.n; ++j) K.mH(j, c) = normal.Next();
  K.mnControl = 0;
  return kova;
}

// The data the model describes: latent responses in the response rows,
// imputed values (once drawn) in the masked X entries, the data elsewhere.
inline Array2D<double> ModelledData(const Kova& k, bool xImputed) {
  Array2D<double> Y = k.mData;
  const int q = k.mnResponses;
  if (q > 0) Y.topRows(q) = k.mCurrent.mZ;
  if (k.mbXMask && xImputed) {
    for (Eigen::Index r = 0; r < k.mXMask.rows(); ++r)
      for (Eigen::Index j = 0; j < Y.cols(); ++j)
        if (k.mXMask(r, j) > 0) Y(q + r, j) = k.mCurrent.mX(r, j);
  }
  return Y;
}

// Sum of squares of row i of `a` over kept observations.
template <class A>
double KeptSquares(const Kova& k, const A& a, Eigen::Index i) {
  double sum = 0;
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    if (k.mWeights(j) != 0) sum += a(i, j) * a(i, j);
  return sum;
}

// Largest violation of what the sweep reads: the rows of Y it uses against
// `Y`, and the squared norm over kept observations it keeps for each row
// against the row's own (relative to the norm, at least 1).
inline double StateError(const Kova& k, const Array2D<double>& Y) {
  double worst = 0;
  for (Eigen::Index i = 0; i < Y.rows(); ++i) {
    worst = std::max(worst, (Y.row(i) - k.ModelledRow(i)).cwiseAbs().maxCoeff());
    const double norm = KeptSquares(k, Y, i);
    worst = std::max(worst, std::abs(k.RowNorms()(i) - norm) / std::max(1.0, norm));
  }
  return worst;
}

// The same for the data the model describes, held-out observations included.
inline double ResidualError(const Kova& k, bool xImputed) {
  return StateError(k, ModelledData(k, xImputed));
}

// Largest difference between the residual sums of squares the loadings
// update left and those of the residual itself, relative to the row's norm.
inline double ResidualSquaresError(const Kova& k) {
  const Array2D<double> R = k.Residual();
  double worst = 0;
  for (Eigen::Index i = 0; i < R.rows(); ++i)
    worst = std::max(worst, std::abs(k.ResidualSquares()(i) - KeptSquares(k, R, i)) /
                                std::max(1.0, k.RowNorms()(i)));
  return worst;
}

}  // namespace testing_kova

namespace testing_kova {

// Puts Y where the sweep reads it and recomputes its row norms (after a
// test has set values by hand).
inline void ResyncData(Kova& k, bool xImputed) {
  const Array2D<double> Y = ModelledData(k, xImputed);
  const int q = k.mnResponses;
  k.mData.bottomRows(k.mnRows - q) = Y.bottomRows(k.mnRows - q);
  k.RefreshRowNorms();
}

// Sample mean and variance of a sequence of draws.
struct Moments {
  double mean = 0, var = 0;
  long n = 0;
};

inline Moments MomentsOf(const std::vector<double>& x) {
  Moments m;
  m.n = static_cast<long>(x.size());
  if (m.n == 0) return m;
  double s = 0, s2 = 0;
  for (double v : x) s += v;
  m.mean = s / m.n;
  for (double v : x) s2 += (v - m.mean) * (v - m.mean);
  m.var = m.n > 1 ? s2 / (m.n - 1) : 0;
  return m;
}

// Mean and variance within 5 standard errors of the exact ones; kurt is the
// distribution's standardised fourth moment (3 for a normal).
inline void ExpectMoments(const Moments& m, double mean, double var, double kurt = 3) {
  ASSERT_GT(m.n, 1);
  EXPECT_NEAR(m.mean, mean, 5 * std::sqrt(var / m.n));
  EXPECT_NEAR(m.var, var, 5 * var * std::sqrt((kurt - 1) / m.n));
}

}  // namespace testing_kova

namespace testing_kova {

// Collects draws of a random vector and checks their mean and covariance
// against N(mean, V) within 5 standard errors.
class GaussianCheck {
 public:
  GaussianCheck(const Eigen::VectorXd& mean, const Matrix& V)
      : mMean(mean), mV(V), mSum(Eigen::VectorXd::Zero(mean.size())),
        mOuter(Matrix::Zero(mean.size(), mean.size())) {}

  void Add(const Eigen::VectorXd& f) {
    mSum += f;
    mOuter += (f - mMean) * (f - mMean).transpose();
    ++mN;
  }

  void Expect() const {
    const double N = static_cast<double>(mN);
    const Eigen::VectorXd sampleMean = mSum / N;
    const Matrix sampleCov = mOuter / N;
    for (Eigen::Index a = 0; a < mMean.size(); ++a) {
      EXPECT_NEAR(sampleMean(a), mMean(a), 5 * std::sqrt(mV(a, a) / N)) << "mean " << a;
      for (Eigen::Index c = 0; c < mMean.size(); ++c) {
        const double se = std::sqrt((mV(a, a) * mV(c, c) + mV(a, c) * mV(a, c)) / N);
        EXPECT_NEAR(sampleCov(a, c), mV(a, c), 5 * se) << "covariance " << a << "," << c;
      }
    }
  }

 private:
  Eigen::VectorXd mMean;
  Matrix mV;
  Eigen::VectorXd mSum;
  Matrix mOuter;
  long mN = 0;
};

}  // namespace testing_kova

namespace testing_kova {

// ROC AUC (Mann-Whitney, ties count one half) with which the inclusion
// probabilities bz (m x K) separate the true non-zero free latent loadings
// (X variable i on latent factor t < i) from the true zeros.
inline double FreeLoadingsAuc(const Array2D<double>& bz, const Array2D<double>& trueLoadings,
                              int q, int nH) {
  std::vector<double> pos, neg;
  for (Eigen::Index i = 0; i < trueLoadings.rows(); ++i)
    for (Eigen::Index t = 0; t < trueLoadings.cols() && t < i; ++t)
      (trueLoadings(i, t) != 0 ? pos : neg).push_back(bz(q + i, nH + q + t));
  double wins = 0;
  for (double a : pos)
    for (double b : neg) wins += a > b ? 1.0 : (a == b ? 0.5 : 0.0);
  return wins / (static_cast<double>(pos.size()) * static_cast<double>(neg.size()));
}

}  // namespace testing_kova

namespace testing_kova {

// Mean of a chain's draws with its batch-means standard error (100 batches).
struct ChainMean {
  double mean, se;
};

inline ChainMean Summarise(const std::vector<double>& x) {
  const int B = 100;
  const std::size_t per = x.size() / B;
  std::vector<double> batch(B, 0.0);
  double mean = 0;
  for (int b = 0; b < B; ++b) {
    for (std::size_t i = 0; i < per; ++i) batch[b] += x[b * per + i];
    batch[b] /= static_cast<double>(per);
    mean += batch[b] / B;
  }
  double ss = 0;
  for (double v : batch) ss += (v - mean) * (v - mean);
  return {mean, std::sqrt(ss / (B - 1) / B)};
}

// The chain's mean against its exact value at 5 batch-means standard errors
// (a t with 99 degrees of freedom: P(|t| > 5) = 2.5e-6 a comparison).
inline void ExpectChainMean(const std::vector<double>& x, double exact, const std::string& what) {
  const ChainMean m = Summarise(x);
  EXPECT_NEAR(m.mean, exact, 5 * m.se) << what << " (standard error " << m.se << ")";
}

}  // namespace testing_kova

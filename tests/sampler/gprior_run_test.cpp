// Runs under the g-prior keep the scale of every column against its factor
// row: the scale move's density is the joint density along the move, its
// draws follow that density, and whole fits of simulated data sets (which
// used to drift until A' Psi^-1 A was singular) finish with sane values.
#include <algorithm>
#include <cmath>
#include <vector>

#include "sim/simulate.h"
#include "tests/sampler/sampler_fixture.h"
#include "tests/tempdir.h"
#include "util/error.h"

using namespace testing_kova;

namespace {

struct State {
  Model model;
  std::unique_ptr<Kova> kova;
  int nH = 0, k = 0;
  Eigen::Index Kp = 0;
};

// A state after a few sweeps under the g-prior with the mixture, so that
// observations share atoms.
State Make() {
  State s;
  s.kova = MakeSampler(s.model, StateSetup());
  Kova& K = *s.kova;
  s.model.GPrior = 1;
  K.Initialise(s.model, 0);
  s.nH = s.model.NDesignVariables;
  s.k = s.model.NLatentFactors;
  s.Kp = K.mnResponses + s.k;
  K.ManageHelperVariables(true, s.k);
  for (int e = 1; e <= 6; ++e) K.Iterate(s.k, s.nH, 1, 0, s.model.alpha, 1, 0, e, 1);
  return s;
}

Matrix FactorPrecision(const Kova& K, const Array2D<double>& A, int nH, Eigen::Index Kp) {
  const Matrix B = A.middleCols(nH, Kp);
  return B.transpose() * K.mCurrent.mPsi.cwiseInverse().asDiagonal() * B;
}

// The terms of the joint log density that the move of column l can change:
// the likelihood of the kept observations, the slab of the column's free
// loadings, tau's prior and the g-prior of the atoms.
double LogJoint(const Kova& K, const Array2D<double>& A, const Array2D<double>& F, double tau,
                int l, int nH, Eigen::Index Kp) {
  const KovaResult& c = K.mCurrent;
  const Array2D<double> R = ModelledData(K, true) - A * F;
  double v = 0;
  for (Eigen::Index i = 0; i < R.rows(); ++i)
    for (Eigen::Index j = 0; j < R.cols(); ++j)
      if (K.mWeights(j) != 0) v -= R(i, j) * R(i, j) / (2 * c.mPsi(i));
  for (Eigen::Index i = 0; i < A.rows(); ++i)
    if (K.GetBMask(static_cast<int>(i), l, nH, 0) == 2 && A(i, l) != 0)
      v -= A(i, l) * A(i, l) / (2 * tau) + 0.5 * std::log(tau);
  v -= (K.mPrior.mTauA(l) + 1) * std::log(tau) + K.mPrior.mTauB(l) / tau;
  const Matrix Q = FactorPrecision(K, A, nH, Kp);
  const double g = c.mG(0);
  const double logDet = 2 * Eigen::LLT<Matrix>(g * Q).matrixLLT().diagonal().array().log().sum();
  for (int h = 0; h < K.mDP.mnGroups; ++h) {
    const int atom = K.mDP.mGroups[h][0];
    if (K.mWeights(atom) == 0) continue;  // a held-out observation is no atom
    const Eigen::VectorXd lambda = F.middleRows(nH, Kp).col(atom);
    v += 0.5 * logDet - 0.5 * g * lambda.dot(Q * lambda);
  }
  return v;
}

}  // namespace

TEST(ColumnScale, LogDensityIsTheJointDensityAlongTheMove) {
  // log p(w) - log p(0) = log joint(moved) - log joint(now) + log Jacobian,
  // Jacobian c^(G - N - 2) for G atoms of kept observations, N free non-zero loadings and tau.
  struct Case {
    const char* name;
    int column;  // among the non-design columns; q + t is latent factor t
    bool fixedOne;
  };
  const Case cases[] = {{"binary response column, loading fixed at 1", 0, true},
                        {"latent column, loading fixed at 1", -1, true},
                        {"latent column, no fixed loading", -1, false}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    State s = Make();
    Kova& K = *s.kova;
    ASSERT_LT(ResidualError(K, true), 1e-9);
    ASSERT_LT(K.mDP.mnGroups, K.mnObservations);
    // Without the shape every loading is free, the former 1 included.
    if (!cs.fixedOne) K.SetBMasks(0, 0);
    const Eigen::Index k = cs.column >= 0 ? cs.column : K.mnResponses + 1;
    const int l = s.nH + static_cast<int>(k);
    const Array2D<double> A = K.mCurrent.mA, F = K.mCurrent.mF;
    const double tau = K.mCurrent.mTau(l);
    Kova::ScaleConditional cond;
    ASSERT_TRUE(K.ColumnScaleConditional(s.nH, k, FactorPrecision(K, A, s.nH, s.Kp), cond));
    EXPECT_EQ(cond.anchored, cs.fixedOne);
    double N = 0;
    for (int i = 0; i < K.mnRows; ++i) N += K.GetBMask(i, l, s.nH, 0) == 2 && A(i, l) != 0;
    const double now = LogJoint(K, A, F, tau, l, s.nH, s.Kp);
    for (double w : {-2.0, -0.5, 0.1, 0.7, 1.5}) {
      const double c = std::exp(w);
      Array2D<double> A1 = A, F1 = F;
      for (int i = 0; i < K.mnRows; ++i)
        if (K.GetBMask(i, l, s.nH, 0) != 1) A1(i, l) /= c;
      F1.row(l) *= c;
      const double expected = LogJoint(K, A1, F1, tau / (c * c), l, s.nH, s.Kp) - now +
                              (K.mDP.mnGroups - K.mDP.mnHeldOut - N - 2) * w;
      const double got = cond.LogDensity(w) - cond.LogDensity(0);
      EXPECT_NEAR(got, expected, 1e-8 * (1 + std::fabs(expected))) << "w = " << w;
    }
  }
}

TEST(ColumnScale, DrawsKeepTheConditionalAndTheInvariants) {
  // The slice update is a Markov step along the move's orbit: started from
  // a scale drawn from the conditional, it must end in the conditional.
  State s = Make();
  Kova& K = *s.kova;
  const KovaResult start = K.mCurrent;
  // The first column is updated first, from the conditional of this state.
  Kova::ScaleConditional cond;
  ASSERT_TRUE(K.ColumnScaleConditional(s.nH, 0, FactorPrecision(K, start.mA, s.nH, s.Kp), cond));
  const int l = s.nH;
  int r = -1;
  for (int i = 0; i < K.mnRows; ++i)
    if (K.GetBMask(i, l, s.nH, 0) == 1) r = i;
  ASSERT_GE(r, 0);
  Eigen::Index j = 0;
  start.mF.row(l).cwiseAbs().maxCoeff(&j);

  // The CDF of p(w) on a fine grid, by the trapezoidal rule.
  const double lo = -12, hi = 12;
  const int M = 240000;
  const double h = (hi - lo) / M;
  std::vector<double> logp(M + 1), cdf(M + 1, 0.0);
  for (int i = 0; i <= M; ++i) logp[i] = cond.LogDensity(lo + i * h);
  const double top = *std::max_element(logp.begin(), logp.end());
  for (int i = 1; i <= M; ++i)
    cdf[i] = cdf[i - 1] + 0.5 * h * (std::exp(logp[i - 1] - top) + std::exp(logp[i] - top));
  for (double& F : cdf) F /= cdf[M];

  Uniform uniform;
  const int N = 10000;
  std::vector<double> w(N);
  for (int d = 0; d < N; ++d) {
    // Start at w0 from the conditional: the state moved by c0 = exp(w0).
    const int i0 = static_cast<int>(std::lower_bound(cdf.begin(), cdf.end(), uniform.Next()) - cdf.begin());
    const double c0 = std::exp(lo + i0 * h);
    K.mCurrent = start;
    // Every row's product stays but row r's, which gains (c0 - 1) f_l.
    for (int i = 0; i < K.mnRows; ++i)
      if (i != r) K.mCurrent.mA(i, l) /= c0;
    K.mCurrent.mF.row(l) *= c0;
    K.mCurrent.mTau(l) /= c0 * c0;
    K.SampleColumnScales(s.k, s.nH, 0);
    w[d] = std::log(K.mCurrent.mF(l, j) / start.mF(l, j));
    if (d % 500 == 0) {
      ASSERT_LT(ResidualError(K, true), 1e-9);
      ASSERT_NEAR(K.mCurrent.mTau(l) * std::exp(2 * w[d]), start.mTau(l), 1e-12 * start.mTau(l));
      for (Eigen::Index t = 0; t < s.Kp; ++t) {
        const int lt = s.nH + static_cast<int>(t);
        for (int i = 0; i < K.mnRows; ++i)
          if (K.GetBMask(i, lt, s.nH, 0) == 1) { ASSERT_EQ(K.mCurrent.mA(i, lt), 1); }
      }
    }
  }
  // Kolmogorov-Smirnov distance against the Dvoretzky-Kiefer-Wolfowitz
  // bound for p = 0.001.
  std::sort(w.begin(), w.end());
  double ks = 0;
  for (int d = 0; d < N; ++d) {
    const double F = cdf[std::min(M, std::max(0, static_cast<int>((w[d] - lo) / h)))];
    ks = std::max({ks, std::fabs(F - double(d) / N), std::fabs(F - double(d + 1) / N)});
  }
  EXPECT_LT(ks, std::sqrt(std::log(0.001 / 2) / (-2.0 * N)));
}

TEST(GPriorRun, SimulatedDataSetsFinishWithTheirScaleHeld) {
  // Data sets on which the columns' loadings used to grow (and the factors
  // shrink) until the factor update failed or the summaries held loadings
  // of 1e10 and more.
  for (long seed : {1L, 2L, 7L, 9L}) {
    SCOPED_TRACE(seed);
    SimulationSettings s;
    s.mnObservations = 60;
    s.mnX = 100;
    s.mnFactors = 2;
    s.mnBinary = 1;
    s.mnContinuous = 1;
    s.mSeed = seed;
    TempDir dir;
    WriteSimulation(Simulate(s), s, ".");
    Model model;
    ASSERT_TRUE(model.Load("parameters.txt"));
    model.GPrior = 1;
    model.Burnin = 300;
    model.nMCSamples = 500;
    Random::SetFixedSeed(3);
    Kova K;
    testing::internal::CaptureStdout();
    bool finished = true;
    try {
      K.LoadData(model);
      K.Initialise(model, 0);
      K.Run(0, model);
    } catch (const ProgramExit&) {
      finished = false;
    }
    const std::string output = testing::internal::GetCapturedStdout();
    Random::ClearFixedSeed();
    ASSERT_TRUE(finished) << output.substr(output.rfind('\n', output.size() - 2) + 1);
    const KovaResult& post = K.mPosterior;
    for (const auto* a : {&post.mA, &post.mF, &post.mBz, &post.mPostPib})
      EXPECT_TRUE(a->allFinite());
    EXPECT_TRUE(post.mPsi.allFinite() && post.mTau.allFinite());
    // The simulated loadings are at most 3 and the intercepts near 8.
    EXPECT_LT(post.mA.cwiseAbs().maxCoeff(), 1e3);
  }
}

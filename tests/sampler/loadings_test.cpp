// The sparse loadings update against its closed form.
#include <cmath>

#include "tests/sampler/sampler_fixture.h"
#include "util/stat.h"

using namespace testing_kova;

namespace {

struct State {
  Model model;
  std::unique_ptr<Kova> kova;
  int nH, q, k, K;
};

State Make(StateSetup setup) {
  State s;
  s.kova = MakeSampler(s.model, setup);
  s.kova->Initialise(s.model, 0);
  s.nH = s.model.NDesignVariables;
  s.q = s.kova->mnResponses;
  s.k = s.model.NLatentFactors;
  s.K = s.nH + s.q + s.k;
  return s;
}

}  // namespace

TEST(SampleBij, FreeLoadingFollowsItsPosteriorOdds) {
  Random::Set(0.2718);
  StateSetup setup;
  setup.withPib2 = 0;
  State s = Make(setup);
  Kova& K = *s.kova;
  const int l = s.nH + s.q + 1;  // second latent factor
  const int i = s.q + 5;         // an X row left of nothing: free under shape 2
  ASSERT_EQ(K.GetBMask(i, l, s.nH, 0), 2);
  struct Case {
    double b, v, t, rho;
  };
  const Case cases[] = {{0.3, 0.05, 0.8, 0.3}, {0.05, 0.2, 1.5, 0.5}, {-0.4, 0.1, 0.5, 0.1}};
  for (const auto& c : cases) {
    K.SetRowConditional(i, c.b, c.v);
    K.mCurrent.mTau(l) = c.t;
    K.mCurrent.mPib(l) = c.rho;
    const double O = c.rho / (1 - c.rho);
    const double BF =
        std::sqrt(c.v / (c.t + c.v)) * std::exp(c.b * c.b * c.t / (2 * c.v * (c.t + c.v)));
    const double R = O * BF, P = R / (1 + R);
    const int N = 40000;
    std::vector<double> included;
    for (int d = 0; d < N; ++d) {
      double odds, prob;
      K.SampleBij(i, l, 0, s.nH, O, odds, 0, prob, 0, 0, 0, 0, 0, 0);
      ASSERT_NEAR(odds, R, 1e-12 * R);
      ASSERT_NEAR(prob, P, 1e-12);
      if (K.mCurrent.mA(i, l) != 0) included.push_back(K.mCurrent.mA(i, l));
    }
    EXPECT_NEAR(double(included.size()) / N, P, 5 * std::sqrt(P * (1 - P) / N));
    EXPECT_DOUBLE_EQ(K.mCurrent.mPostPib(i, l), P);
    ExpectMoments(MomentsOf(included), c.t * c.b / (c.t + c.v), c.t * c.v / (c.t + c.v));
  }
}

TEST(SampleBij, OddsAreClampedAndPerLoadingPiIsUsed) {
  Random::Set(0.31);
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  const int l = s.nH + s.q + 1, i = s.q + 5;
  K.SetRowConditional(i, 5, 1e-6);
  K.mCurrent.mTau(l) = 1;
  double odds, prob;
  // A huge b^2 t / v overflows the Bayes factor: the odds are capped.
  K.mCurrent.mPib2(i, l) = 0.5;
  K.SampleBij(i, l, 0, s.nH, 1, odds, 0, prob, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(odds, 1e9);
  EXPECT_NEAR(prob, 1, 1e-8);
  // A per-loading pi of 0 gives the odds floor whatever the column's odds.
  K.mCurrent.mPib2(i, l) = 0;
  K.SetRowConditional(i, 0, 1e-6);
  K.SampleBij(i, l, 0, s.nH, 1e6, odds, 0, prob, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(odds, 1e-9);
}

TEST(SampleBij, FixedDiagonalSignRules) {
  Random::Set(0.77);
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  const int t = 1, l = s.nH + s.q + t, i = s.q + t;
  ASSERT_EQ(K.GetBMask(i, l, s.nH, 0), 1);
  const double b = -0.2, v = 0.09, tau = 1;
  K.SetRowConditional(i, b, v);
  K.mCurrent.mTau(l) = tau;
  const double mean = tau * b / (tau + v), sd = std::sqrt(tau * v / (tau + v));
  struct Case {
    const char* name;
    int iw, gp, last, newFactor;
  };
  const Case cases[] = {{"positive", 0, 0, 0, 0},       {"positive, last without flag", 0, 0, 1, 0},
                        {"inverse-Wishart", 1, 0, 0, 0}, {"g-prior", 0, 1, 0, 0},
                        {"new factor, free sign", 0, 0, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    K.SetBMasks(2, c.newFactor);
    const int N = 20000;
    int negative = 0;
    for (int d = 0; d < N; ++d) {
      double odds, prob;
      K.SampleBij(i, l, 0, s.nH, 1, odds, 0, prob, 0, 1, c.last, 0, c.iw, c.gp);
      const double a = K.mCurrent.mA(i, l);
      ASSERT_EQ(prob, 1);
      ASSERT_EQ(K.mCurrent.mPib2(i, l), 1);
      if (c.iw || c.gp) { ASSERT_EQ(a, 1); }
      if (a < 0) ++negative;
    }
    if (c.newFactor) {
      const double P = util::normcdf(-mean / sd);
      EXPECT_NEAR(double(negative) / N, P, 5 * std::sqrt(P * (1 - P) / N));
    } else {
      EXPECT_EQ(negative, 0);
    }
  }
}

TEST(SampleBij, StructuralZerosAndFrozenRows) {
  Random::Set(0.5);
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  // X row 0 is structurally zero on the second latent factor.
  const int i = s.q, l = s.nH + s.q + 1;
  ASSERT_EQ(K.GetBMask(i, l, s.nH, 0), 0);
  K.mCurrent.mA(i, l) = 0.3;
  double odds, prob;
  K.SampleBij(i, l, 0, s.nH, 1, odds, 0, prob, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(K.mCurrent.mA(i, l), 0);
  EXPECT_EQ(prob, 0);
  EXPECT_EQ(K.mCurrent.mPib2(i, l), 0);
  // In a screening sweep response rows are frozen: nothing changes.
  K.mCurrent.mA(0, l) = 0.42;
  K.mCurrent.mPostPib(0, l) = 0.6;
  K.SampleBij(0, l, 0, s.nH, 1, odds, 0, prob, 0, 1, 0, 1, 0, 0);
  EXPECT_EQ(K.mCurrent.mA(0, l), 0.42);
  EXPECT_EQ(prob, 0.6);
  EXPECT_EQ(odds, 1e9);
}

TEST(SampleB, ForcedInclusionKeepsOneLoadingAndOneNetChange) {
  Random::Set(0.61);
  StateSetup setup;
  setup.shape = 0;  // no diagonal: a column can lose every loading
  setup.withPib2 = 0;
  for (double previous : {0.0, 0.7}) {
    SCOPED_TRACE(previous);
    State s = Make(setup);
    Kova& K = *s.kova;
    const int l = s.nH + s.q + 1;
    K.ManageHelperVariables(true, s.k);
    K.mCurrent.mA.col(l).setZero();
    K.mCurrent.mA(0, l) = previous;  // the forced row may have held a loading
    K.SampleX(s.k, s.nH);
    ResyncResidual(K, true);
    K.mCurrent.mPib(l) = 0;  // prior odds 0: every free loading at the odds floor
    K.SampleB(s.k, s.nH, 0, 0, 0, 0);
    int nonZero = 0;
    for (int i = 0; i < K.mnRows; ++i) nonZero += K.mCurrent.mA(i, l) != 0;
    EXPECT_EQ(nonZero, 1);
    EXPECT_NE(K.mCurrent.mA(0, l), 0);  // ties go to the first free row
    EXPECT_LT(ResidualError(K, true), 1e-9);
  }
}

TEST(SampleB, AllZeroFactorRowEmptiesItsColumn) {
  Random::Set(0.62);
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  const int l = s.nH + s.q + 1;
  K.ManageHelperVariables(true, s.k);
  K.SampleX(s.k, s.nH);
  K.mCurrent.mF.row(l).setZero();
  ResyncResidual(K, true);
  K.SampleB(s.k, s.nH, 1, 0, 0, 0);
  EXPECT_EQ(K.mCurrent.mA.col(l).cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(K.mCurrent.mTau(l), 0);
  EXPECT_EQ(K.mCurrent.mPib(l), 0);
  EXPECT_EQ(K.mCurrent.mPostPib.col(l).cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(K.mCurrent.mPib2.col(l).cwiseAbs().maxCoeff(), 0);
  EXPECT_LT(ResidualError(K, true), 1e-9);
  // The intercept column keeps its ones when its row is emptied.
  K.mCurrent.mF.row(0).setZero();
  ResyncResidual(K, true);
  K.SampleB(s.k, s.nH, 1, 0, 0, 0);
  EXPECT_EQ(K.mCurrent.mPostPib.col(0).minCoeff(), 1);
  EXPECT_LT(ResidualError(K, true), 1e-9);
}

TEST(SampleB, ColumnHyperparametersAndSparsity) {
  Random::Set(0.63);
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  K.ManageHelperVariables(true, s.k);
  K.SampleF(s.k, s.nH);  // response-factor rows start at 0 and would empty their columns
  K.SampleB(s.k, s.nH, 1, 0, 0, 0);
  EXPECT_EQ(K.mCurrent.mPib(0), 1);
  EXPECT_EQ(K.mCurrent.mTau(0), 0);
  long nonZero = 0;
  for (int l = 0; l < s.K; ++l) {
    long col = 0;
    for (int i = 0; i < K.mnRows; ++i) col += K.mCurrent.mA(i, l) != 0;
    nonZero += std::max(col, 1L);
    if (l > 0) { EXPECT_GT(K.mCurrent.mTau(l), 0); }
  }
  EXPECT_DOUBLE_EQ(K.mSparsity,
                   (double(nonZero) - K.mnRows) / (double(K.mnRows) * s.K));
}

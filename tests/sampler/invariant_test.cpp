// After every update the residual equals the modelled data minus loadings
// times factors, for held-out observations (whose factors and responses are
// predicted) as for kept ones; held-out observations inform no model update.
#include <limits>

#include "tests/sampler/sampler_fixture.h"
#include "util/error.h"

using namespace testing_kova;

namespace {

struct InvariantCase {
  const char* name;
  StateSetup setup;
};

// The largest entry of the tracked Y Fk' against the product formed anew
// from the current state, relative to the larger of 1 and the product's
// largest entry.
double DataFactorProductError(Kova& K) {
  Array2D<double> fk = K.mCurrent.mF;
  for (int j = 0; j < K.mnObservations; ++j)
    if (K.mWeights(j) == 0) fk.col(j).setZero();
  Array2D<double> want(K.mnRows, fk.rows());
  for (int i = 0; i < K.mnRows; ++i) want.row(i) = K.ModelledRow(i) * fk.transpose();
  const double scale = std::max(1.0, want.cwiseAbs().maxCoeff());
  return (K.CurrentDataFactorProduct() - want).cwiseAbs().maxCoeff() / scale;
}

}  // namespace

TEST(SamplerInvariant, ResidualTracksEveryUpdate) {
  StateSetup noMask;
  noMask.xMask = false;
  noMask.heldOut = 0;
  StateSetup noDesign;
  noDesign.nH = 0;
  StateSetup threeDesign;
  threeDesign.nH = 3;
  threeDesign.withPib2 = 0;
  StateSetup shape0;
  shape0.shape = 0;
  StateSetup shape1;
  shape1.shape = 1;
  StateSetup noResponses;
  noResponses.nB = noResponses.nC = noResponses.nS = noResponses.nT = 0;
  StateSetup manyRows;
  manyRows.p = 150;  // the loadings are drawn in blocks of rows: several here
  const InvariantCase cases[] = {
      {"default", StateSetup()}, {"no mask, all kept", noMask}, {"no design", noDesign},
      {"three design columns", threeDesign}, {"shape 0", shape0}, {"shape 1", shape1},
      {"no responses", noResponses}, {"several blocks of rows", manyRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    auto kova = MakeSampler(model, c.setup);
    Kova& K = *kova;
    K.Initialise(model, 0);
    EXPECT_LT(ResidualError(K, false), 1e-9);
    const int k = model.NLatentFactors, nH = model.NDesignVariables;
    bool imputed = false;
    for (int sweep = 0; sweep < 15; ++sweep) {
      K.ManageHelperVariables(true, k);
      K.SampleF(k, nH);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "factors, sweep " << sweep;
      K.SampleB(k, nH, model.PriorPiStandard, 0, 0, 0);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "loadings, sweep " << sweep;
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "loadings, sweep " << sweep;
      K.SampleResponseBlocks(k, nH, model.PriorPiStandard, false, false);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "response blocks, sweep " << sweep;
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "response blocks, sweep " << sweep;
      K.SampleFactorMembership(k, nH, model.PriorPiStandard, false);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "factor membership, sweep " << sweep;
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "factor membership, sweep " << sweep;
      K.SamplePairMembership(k, nH, model.PriorPiStandard, false);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "pair membership, sweep " << sweep;
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "pair membership, sweep " << sweep;
      K.SampleFactorShifts(k, nH, false, false);
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "factor shifts, sweep " << sweep;
      K.SampleFactorScales(k, nH, false);
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "factor scales, sweep " << sweep;
      // The shear works from the loadings pass's Y Fk', carried through the
      // moves since: it must be that of the state they left.
      ASSERT_LT(DataFactorProductError(K), 1e-9) << "Y Fk' before the shears, sweep " << sweep;
      K.SampleFactorShears(k, nH, model.PriorPiStandard, false);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "factor shears, sweep " << sweep;
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "factor shears, sweep " << sweep;
      // The swaps (a setting, off by default) carry Y Fk' across as well.
      K.SampleFactorSwaps(k, nH, model.PriorPiStandard);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "factor swaps, sweep " << sweep;
      ASSERT_LT(ResidualSquaresError(K), 1e-9) << "factor swaps, sweep " << sweep;
      ASSERT_LT(DataFactorProductError(K), 1e-9) << "Y Fk' after the swaps, sweep " << sweep;
      K.SamplePsi();
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "psi, sweep " << sweep;
      K.SampleZ(k, nH);
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "responses, sweep " << sweep;
      K.SampleX(k, nH);
      imputed = true;
      ASSERT_LT(ResidualError(K, imputed), 1e-9) << "X, sweep " << sweep;
      // Structural zeros hold.
      for (int i = 0; i < K.mnRows; ++i)
        for (int l = 0; l < K.mCurrent.mA.cols(); ++l)
          if (K.GetBMask(i, l, nH, 0) == 0) { ASSERT_EQ(K.mCurrent.mA(i, l), 0); }
      // And every diagonal loading held in is positive.
      for (int i = 0; i < K.mnRows; ++i)
        for (int l = nH; l < K.mCurrent.mA.cols(); ++l)
          if (K.GetBMask(i, l, nH, 0) == 1) { ASSERT_GT(K.mCurrent.mA(i, l), 0); }
      ASSERT_TRUE(K.mCurrent.mA.allFinite());
      ASSERT_TRUE(K.mCurrent.mF.allFinite());
      ASSERT_TRUE(K.mCurrent.mPsi.allFinite());
    }
  }
}

// A held-out observation's data are data only for its own prediction:
// whatever they hold, the loadings, their hyperparameters and the variances
// drawn from the same stream are the same.
TEST(SamplerInvariant, HeldOutColumnsTakePartInNoModelUpdate) {
  StateSetup setup;
  setup.heldOut = 4;
  struct Run {
    Model model;
    std::unique_ptr<Kova> kova;
  };
  auto make = [&](bool scramble) {
    Random::Set(0.25);
    Run r;
    r.kova = MakeSampler(r.model, setup);
    r.kova->Initialise(r.model, 0);
    r.kova->ManageHelperVariables(true, r.model.NLatentFactors);
    if (scramble) {
      Kova& K = *r.kova;
      for (int j = setup.n - setup.heldOut; j < setup.n; ++j) {
        K.mData.col(j).array() += 100.0 * (j + 1);
        K.mCurrent.mZ.col(j).array() += 100.0 * (j + 1);
      }
      K.RefreshRowNorms();
    }
    Random::Set(0.75);
    const int k = r.model.NLatentFactors, nH = r.model.NDesignVariables;
    for (int sweep = 0; sweep < 5; ++sweep) {
      // Held-out observations get factor draws (their predictions), which
      // read their columns; nothing else may.
      r.kova->SampleF(k, nH);
      r.kova->SampleB(k, nH, r.model.PriorPiStandard, 0, 0, 0);
      r.kova->SampleResponseBlocks(k, nH, r.model.PriorPiStandard, false, false);
      r.kova->SamplePsi();
    }
    return r;
  };
  const Run plain = make(false), scrambled = make(true);
  const KovaResult &a = plain.kova->mCurrent, &b = scrambled.kova->mCurrent;
  EXPECT_EQ(a.mA, b.mA);
  EXPECT_EQ(a.mPostPib, b.mPostPib);
  EXPECT_EQ(a.mTau, b.mTau);
  EXPECT_EQ(a.mPib, b.mPib);
  EXPECT_EQ(a.mPsi, b.mPsi);
}

// A non-finite draw ends the run with one line naming the update and the
// sweep, before it can reach the running sums.
TEST(SamplerInvariant, NonFiniteDrawEndsTheRun) {
  Model model;
  auto kova = MakeSampler(model, StateSetup());
  Kova& K = *kova;
  K.Initialise(model, 0);
  const int q = K.mnResponses;
  // The row loads on every factor, so its infinite value reaches their update.
  K.mCurrent.mA.row(q + 2).setConstant(0.5);
  K.mData(q + 2, 0) = std::numeric_limits<double>::infinity();
  testing::internal::CaptureStdout();
  EXPECT_THROW(K.Iterate(model.NLatentFactors, model.NDesignVariables, model.PriorPiStandard, 0,
                         1, 0, 0, 7, 0),
               ProgramExit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Sweep 7: the factor update drew a value that is not a finite number\n");
}

// When the fit explains nearly all of a row, its residual sum of squares is
// the small difference of two large numbers; the variance update must still
// get it to many digits.
TEST(SamplerInvariant, ResidualSquaresOfANearlyExactFitKeepTheirDigits) {
  Model model;
  auto kova = MakeSampler(model, StateSetup());
  Kova& K = *kova;
  K.Initialise(model, 0);
  const int k = model.NLatentFactors, nH = model.NDesignVariables;
  K.ManageHelperVariables(true, k);
  for (int sweep = 0; sweep < 3; ++sweep) {
    K.SampleF(k, nH);
    K.SampleB(k, nH, model.PriorPiStandard, 0, 0, 0);
    K.SamplePsi();
  }
  // Row i: a large mean and noise of 1e-4 about the current fit, and a
  // variance that keeps the redrawn loadings at their least-squares values.
  const int i = K.mnResponses + 1;
  KovaResult& c = K.mCurrent;
  c.mA(i, 0) += 1000;
  Normal normal;
  for (Eigen::Index j = 0; j < c.mF.cols(); ++j)
    K.mData(i, j) = c.mA.row(i).dot(c.mF.col(j).transpose()) + 1e-4 * normal.Next();
  c.mPsi(i) = 1e-12;
  K.RefreshRowNorms();
  K.SampleB(k, nH, model.PriorPiStandard, 0, 0, 0);
  const Array2D<double> R = K.Residual();
  double exact = 0;
  for (Eigen::Index j = 0; j < R.cols(); ++j)
    if (K.mWeights(j) != 0) exact += R(i, j) * R(i, j);
  ASSERT_LT(exact, 1e-9 * K.RowNorms()(i));  // the case the difference cannot hold
  EXPECT_NEAR(K.ResidualSquares()(i), exact, 1e-6 * exact);
}

// Under the g-prior the column scale move runs between the loadings update
// and the variance update, and changes the residual of each anchored row:
// the variance update must read that row's new residual sum of squares.
TEST(SamplerInvariant, ColumnScaleMoveLeavesTheVarianceUpdateCurrentSums) {
  Model model;
  model.GPrior = 1;
  auto kova = MakeSampler(model, StateSetup());
  Kova& K = *kova;
  K.Initialise(model, 0);
  const int k = model.NLatentFactors, nH = model.NDesignVariables;
  for (int sweep = 0; sweep < 10; ++sweep) {
    K.ManageHelperVariables(true, k);
    K.SampleFG(k, nH, &K.mDP, 0);
    K.SampleB(k, nH, model.PriorPiStandard, 0, 0, 1);
    K.SampleColumnScales(k, nH, 0);
    ASSERT_LT(ResidualSquaresError(K), 1e-9) << "sweep " << sweep;
    K.SamplePsi();
  }
}

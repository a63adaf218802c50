// The Gaussian factor update against the exact conditional of one
// observation: repeated calls leave that observation's data unchanged, so
// each call is an independent draw from N(S^-1 b, S^-1). A held-out
// observation's factors are no part of it: they are drawn from their
// predictive at the sweep's end (mixture_test.cpp).
#include "tests/sampler/sampler_fixture.h"

using namespace testing_kova;

TEST(SampleF, OneObservationHasTheExactConditional) {
  // W y_j is formed as a dense product when most loadings are in and as a sum
  // of scaled rows when few are: both must give the same conditional.
  struct Case {
    const char* name;
    int keepEvery;  // loading (i, l) stays in when (i + l) % keepEvery == 0
  };
  for (const Case& c : {Case{"every loading in", 1}, Case{"a fifth of the loadings in", 5}}) {
    SCOPED_TRACE(c.name);
    Model model;
    StateSetup setup;
    setup.heldOut = 2;
    auto kova = MakeSampler(model, setup);
    Kova& K = *kova;
    K.Initialise(model, 0);
    const int nH = model.NDesignVariables, k = model.NLatentFactors;
    const int Kp = K.mnResponses + k;
    K.ManageHelperVariables(true, k);
    // Give the factor loadings some structure beyond their start values.
    for (int s = 0; s < 5; ++s) K.SampleB(k, nH, 1, 0, 0, 0);
    auto loadings = K.mCurrent.mA.middleCols(nH, Kp);
    for (Eigen::Index i = 0; i < loadings.rows(); ++i)
      for (Eigen::Index l = 0; l < Kp; ++l) {
        double& a = loadings(i, l);
        if ((i + l) % c.keepEvery != 0) a = 0;
        else if (a == 0) a = 0.3;
      }

    const Array2D<double> heldOut = K.mCurrent.mF.rightCols(setup.heldOut);
    for (int j : {0, setup.n - setup.heldOut - 1}) {
      SCOPED_TRACE(j);
      const Matrix A = K.mCurrent.mA.middleCols(nH, Kp);
      const Eigen::VectorXd invPsi = K.mCurrent.mPsi.cwiseInverse();
      const Matrix S = Matrix::Identity(Kp, Kp) + A.transpose() * invPsi.asDiagonal() * A;
      const Eigen::VectorXd y =
          K.Residual().col(j) + A * K.mCurrent.mF.middleRows(nH, Kp).col(j);
      const Eigen::VectorXd b = A.transpose() * invPsi.asDiagonal() * y;
      const Matrix V = S.inverse();
      const Eigen::VectorXd mean = V * b;

      const int N = 20000;
      GaussianCheck check(mean, V);
      for (int d = 0; d < N; ++d) {
        K.SampleF(k, nH);
        const Eigen::VectorXd f = K.mCurrent.mF.middleRows(nH, Kp).col(j);
        check.Add(f);
      }
      check.Expect();
      EXPECT_EQ(K.mCurrent.mF.rightCols(setup.heldOut), heldOut);
      // Design rows are data, never redrawn.
      EXPECT_EQ(K.mCurrent.mF.row(0).head(setup.n - setup.heldOut).minCoeff(), 1);
    }
  }
}

TEST(SampleF, NothingToDrawWithoutResponseOrLatentRows) {
  Model model;
  StateSetup setup;
  setup.nB = setup.nC = setup.nS = setup.nT = 0;
  setup.k = 0;
  auto kova = MakeSampler(model, setup);
  Kova& K = *kova;
  K.Initialise(model, 0);
  const Array2D<double> F = K.mCurrent.mF;
  K.SampleF(0, model.NDesignVariables);
  EXPECT_EQ((F - K.mCurrent.mF).cwiseAbs().maxCoeff(), 0);
}

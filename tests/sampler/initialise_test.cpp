// Starting values of a run.
#include <cmath>

#include "tests/sampler/sampler_fixture.h"

using namespace testing_kova;

TEST(Initialise, StartingState) {
  struct Case {
    const char* name;
    int shape, nH, gPrior;
  };
  const Case cases[] = {{"shape 2, intercept", 2, 1, 0}, {"shape 0, no design", 0, 0, 0},
                        {"shape 1, two design columns", 1, 2, 0},
                        {"shape 2, intercept, g-prior", 2, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    StateSetup setup;
    setup.shape = c.shape;
    setup.nH = c.nH;
    auto kova = MakeSampler(model, setup);
    model.GPrior = c.gPrior;
    Kova& K = *kova;
    K.Initialise(model, 0);
    const int m = K.mnRows, q = K.mnResponses, nH = c.nH, k = setup.k;
    const int Kc = nH + q + k;
    ASSERT_EQ(K.mCurrent.mA.rows(), m);
    ASSERT_EQ(K.mCurrent.mA.cols(), Kc);
    ASSERT_EQ(K.mCurrent.mF.rows(), Kc);

    long zeros = 0;
    for (int i = 0; i < m; ++i)
      for (int l = (nH > 0 ? 1 : 0); l < Kc; ++l) zeros += K.GetBMask(i, l, nH, 0) == 0;
    EXPECT_DOUBLE_EQ(K.mSparsity, (double(zeros) - m) / (double(m) * Kc));
    if (c.shape == 0) { EXPECT_DOUBLE_EQ(K.mSparsity, -1.0 / Kc); }

    // Response-factor rows start at zero: tau 1e-9 and the diagonal at
    // sqrt(1e-9), except under the g-prior, whose factor precision comes
    // from the loadings: there the loading fixed at 1 stays 1.
    for (int r = 0; r < q; ++r) {
      EXPECT_EQ(K.mCurrent.mTau(nH + r), 1e-9);
      if (c.shape != 0) {
        EXPECT_NEAR(K.mCurrent.mA(r, nH + r), c.gPrior ? 1 : std::sqrt(1e-9), 1e-15);
      }
    }
    // Rows other than 0 with a non-zero variance now have unit variance.
    const Array1D<double> v = KovaData::Var(K.mCurrent.mF);
    for (int l = 1; l < Kc; ++l)
      if (K.mCurrent.mTau(l) != 1e-9) { EXPECT_NEAR(v(l), 1, 1e-9); }
    // The intercept column holds the row means.
    if (nH > 0) {
      const Array2D<double> mean = K.RowMeanXY();
      for (int i = q; i < m; ++i) EXPECT_DOUBLE_EQ(K.mCurrent.mA(i, 0), mean(i, 0));
    }
    // Held-out observations start like kept ones: the residual holds for
    // every column.
    EXPECT_LT(ResidualError(K, false), 1e-9);
    EXPECT_EQ(K.mCurrent.mG(0), 1);
    EXPECT_EQ(K.mDP.mnGroups, setup.n);
  }
}

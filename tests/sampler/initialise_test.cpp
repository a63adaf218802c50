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

// With an anchor map, latent factor t starts from its anchor's centred
// values (standardised) and the anchor's loading from the diagonal; the
// first X variables, no anchors now, start at 0 on the latent columns.
TEST(Initialise, LatentFactorsStartFromTheirAnchors) {
  Model model;
  StateSetup setup;
  setup.k = 2;
  auto kova = MakeSampler(model, setup);
  Kova& K = *kova;
  const std::vector<int> anchors = {5, 2};
  K.SetAnchors(anchors);
  K.Initialise(model, 0);
  const int q = K.mnResponses, nH = setup.nH;
  const Eigen::Index n = K.mCurrent.mF.cols();
  for (int t = 0; t < setup.k; ++t) {
    SCOPED_TRACE("latent factor " + std::to_string(t + 1));
    const int l = nH + q + t;
    const auto f = K.mCurrent.mF.row(l).array();
    const auto x = K.mData.row(q + anchors[t]).array();
    // Correlation 1 over every observation, held-out ones included.
    const double fx = ((f - f.mean()) * (x - x.mean())).sum();
    const double ff = (f - f.mean()).square().sum(), xx = (x - x.mean()).square().sum();
    EXPECT_NEAR(fx / std::sqrt(ff * xx), 1, 1e-12);
    EXPECT_EQ(K.GetBMask(q + anchors[t], l, nH, 0), 1);
    EXPECT_GT(K.mCurrent.mA(q + anchors[t], l), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(K.mCurrent.mA(q + i, l), 0) << "X variable " << i + 1;
  }
  EXPECT_EQ(n, setup.n);
  EXPECT_LT(ResidualError(K, false), 1e-9);
}

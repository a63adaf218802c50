// The slab variances under the g-prior: a column with a loading fixed at 1
// leaves that loading out of its tau draw; a design column has none, so its
// tau has the plain inverse-gamma conditional.
#include <cmath>

#include "tests/sampler/sampler_fixture.h"

using namespace testing_kova;

TEST(GPrior, ColumnTauFollowsItsConditional) {
  StateSetup setup;
  setup.nH = 3;  // the intercept and two covariates
  setup.heldOut = 0;
  Model model;
  model.PriorTauDesignb = 0.1;  // small: a rate reduced by 1/2 would turn negative
  auto kova = MakeSampler(model, setup);
  Kova& K = *kova;
  K.Initialise(model, 0);
  K.ManageHelperVariables(true, model.NLatentFactors);
  const int k = model.NLatentFactors, nH = model.NDesignVariables, q = K.mnResponses;
  struct Column {
    const char* name;
    int l;
    bool fixedOne;  // holds a loading fixed at 1
    double a, b;
  };
  const Column columns[] = {
      {"design covariate", 1, false, model.PriorTauDesigna, model.PriorTauDesignb},
      {"latent factor", nH + q + 1, true, model.PriorTauLatenta, model.PriorTauLatentb}};
  // x = (1/tau)(b + Q/2) ~ Gamma(a + N/2, 1) given the column's N non-zero
  // slab loadings and their sum of squares Q, drawn in the same update.
  const int draws = 4000;
  std::vector<double> sum(2, 0), shapes(2, 0);
  for (int d = 0; d < draws; ++d) {
    K.SampleB(k, nH, model.PriorPiStandard, 0, 0, 1);
    for (int c = 0; c < 2; ++c) {
      const Column& col = columns[c];
      const double tau = K.mCurrent.mTau(col.l);
      ASSERT_TRUE(tau > 0 && std::isfinite(tau)) << col.name << " tau " << tau;
      const auto a = K.mCurrent.mA.col(col.l);
      double N = (a.array() != 0).count(), Q = a.squaredNorm();
      if (col.fixedOne) {
        N -= 1;
        Q -= 1;
      }
      const double shape = col.a + N / 2;
      sum[c] += (col.b + Q / 2) / tau - shape;
      shapes[c] += shape;  // the variance of Gamma(shape, 1)
    }
  }
  for (int c = 0; c < 2; ++c)
    EXPECT_LT(std::fabs(sum[c]) / std::sqrt(shapes[c]), 5) << columns[c].name;
}

// Idiosyncratic variances: probit rows stay at 1; other rows follow their
// inverse-gamma conditional given the residual of kept observations.
#include "tests/sampler/sampler_fixture.h"

using namespace testing_kova;

TEST(SamplePsi, FollowsTheInverseGammaConditional) {
  Model model;
  StateSetup setup;
  auto kova = MakeSampler(model, setup);
  Kova& K = *kova;
  K.Initialise(model, 0);
  K.ManageHelperVariables(true, model.NLatentFactors);
  // Held-out columns of the residual are non-zero after a factor update;
  // they must not enter Q.
  K.SampleF(model.NLatentFactors, model.NDesignVariables);
  const int q = K.mnResponses;
  const int survival = q - K.mnContinuous - K.mnSurvival;
  const int nKept = setup.n - setup.heldOut;
  struct Row {
    int i;
    double a, b;
  };
  const Row rows[] = {{survival, model.PriorSurvivalPsia, model.PriorSurvivalPsib},
                      {q - 1, model.PriorPsia, model.PriorPsib},
                      {q + 3, model.PriorPsia, model.PriorPsib}};
  const int N = 20000;
  std::vector<std::vector<double>> precision(3);
  for (int d = 0; d < N; ++d) {
    K.SamplePsi();
    for (int i = 0; i < survival; ++i) ASSERT_EQ(K.mCurrent.mPsi(i), 1);
    for (int r = 0; r < 3; ++r) precision[r].push_back(1 / K.mCurrent.mPsi(rows[r].i));
  }
  const Array2D<double> R = K.Residual();
  for (int r = 0; r < 3; ++r) {
    const double Q = KeptSquares(K, R, rows[r].i);
    const double shape = (nKept + rows[r].a) / 2, rate = (Q + rows[r].b) / 2;
    ExpectMoments(MomentsOf(precision[r]), shape / rate, shape / (rate * rate), 3 + 6 / shape);
  }
}

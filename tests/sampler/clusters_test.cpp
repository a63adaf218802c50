// Factors from a few well-separated atoms: the Dirichlet-process mixture
// finds few groups and recovers the loadings as well as Gaussian factors do.
#include <gtest/gtest.h>

#include <iostream>

#include "sampler/kova.h"
#include "sim/simulate.h"
#include "tests/sampler/sampler_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

using testing_kova::FreeLoadingsAuc;

TEST(ClusteredFactors, MixtureFindsFewGroupsAndRecoversTheLoadings) {
  SimulationSettings s;
  s.mnObservations = 100;
  s.mnX = 120;
  // Three atoms, centred by the intercept, span two dimensions: two factors
  // are identifiable from them, a third would not be.
  s.mnFactors = 2;
  s.mnClusters = 3;
  // A data set whose loadings are all recoverable (some seeds draw a loading
  // too weak to find, which no sampler recovers).
  s.mSeed = 12;
  const SimulatedData d = Simulate(s);
  TempDir dir;
  WriteSimulation(d, s, ".");
  struct Case {
    const char* name;
    int nonGaussian, inverseWishart, gPrior;
  };
  const Case cases[] = {{"Gaussian", 0, 0, 0}, {"mixture", 1, 0, 0}, {"mixture, inverse-Wishart", 1, 1, 0},
                        {"mixture, g-prior", 1, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    ASSERT_TRUE(model.Load("parameters.txt"));
    model.NonGaussianFactors = c.nonGaussian;
    model.InverseWishart = c.inverseWishart;
    model.InverseWishartt0 = 3;
    model.GPrior = c.gPrior;
    model.Burnin = 300;
    model.nMCSamples = 600;
    Random::SetFixedSeed(5);
    Kova K;
    testing::internal::CaptureStdout();
    K.LoadData(model);
    K.Initialise(model, 0);
    // The run loop, keeping track of the number of groups.
    double groups = 0;
    const int nH = model.NDesignVariables;
    for (int e = 1; e <= model.Burnin + model.nMCSamples; ++e) {
      K.Iterate(model.NLatentFactors, nH, model.PriorPiStandard, 0, model.alpha,
                model.NonGaussianFactors, model.InverseWishart, e, model.GPrior);
      if (e > model.Burnin) {
        K.Accumulate(0, 0, model.PriorPiStandard);
        groups += K.mDP.mnGroups;
      }
    }
    K.Summarise(model.NLatentFactors, nH, model.nMCSamples, model.PriorPiStandard, 0);
    testing::internal::GetCapturedStdout();
    Random::ClearFixedSeed();
    groups /= model.nMCSamples;
    const double auc = FreeLoadingsAuc(K.mPosterior.mBz, d.mLoadings, K.mnResponses, nH);
    std::cout << c.name << ": posterior mean number of groups " << groups << ", AUC " << auc
              << ", alpha " << K.mPosterior.mAlpha(0) << "\n";
    // The g-prior ties the factors' prior to the current loadings and is a
    // little less sharp here.
    EXPECT_GE(auc, c.gPrior ? 0.9 : 0.95);
    if (c.nonGaussian) {
      EXPECT_LT(groups, 10);
      EXPECT_NE(K.mPosterior.mAlpha(0), model.alpha);
    }
    if (c.inverseWishart) {
      Eigen::LLT<Matrix> llt(Matrix(K.mPosterior.mT));
      EXPECT_EQ(llt.info(), Eigen::Success);
    }
    if (c.gPrior) {
      EXPECT_EQ(K.mPosterior.mG(0), 1);
    }
  }
}

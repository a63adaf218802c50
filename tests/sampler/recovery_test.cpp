// Recovery of a simulated truth by a whole plain run with Gaussian factors:
// which X variables load on which latent factor, the masked responses and
// the responses of held-out observations, predicted from their X.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "data/kovadata.h"
#include "driver/program.h"
#include "sim/simulate.h"
#include "tests/sampler/sampler_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace {

double Correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<Eigen::Index>(x.size());
  const Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(x.data(), n);
  const Eigen::VectorXd b = Eigen::Map<const Eigen::VectorXd>(y.data(), n);
  const Eigen::VectorXd ca = a.array() - a.mean(), cb = b.array() - b.mean();
  return ca.dot(cb) / (ca.norm() * cb.norm());
}

}  // namespace

TEST(Recovery, GaussianFactorsFindTheLoadingsAndPredictMaskedAndHeldOutResponses) {
  TempDir dir;
  SimulationSettings s;
  s.mnObservations = 500;
  s.mnX = 150;
  s.mnFactors = 3;
  s.mDensity = 0.2;
  s.mNoiseSd = 0.5;
  s.mnBinary = 1;
  s.mnContinuous = 1;
  s.mResponseMask = 0.3;
  s.mWeightsZero = 0.15;
  // With response loadings of 2 to 3 on three factors the probit noise alone
  // misclassifies about 7% of the binary responses, too close to the 10%
  // allowed below for a test that must not hang on the luck of one data set.
  s.mResponseMagnitudeLow = 4;
  s.mResponseMagnitudeHigh = 6;
  s.mBurnin = 300;
  s.mnSamples = 600;
  s.mNonGaussian = 0;
  s.mSeed = 3;
  s.mbSeedGiven = true;
  const SimulatedData d = Simulate(s);
  WriteSimulation(d, s, ".");

  const Eigen::Index n = s.mnObservations, p = s.mnX, k = s.mnFactors, q = 2, nH = 1;
  const Eigen::Index m = q + p, K = nH + q + k;
  const char* args[] = {"kova"};
  Array2D<double> bz, z;
  testing::internal::CaptureStdout();
  const int code = RunProgram(1, args);
  Random::ClearFixedSeed();
  if (code == 0) {
    KovaData::LoadData("mBz.txt", bz, m, K);
    KovaData::LoadData("mZ.txt", z, q, n);
  }
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0) << output;

  EXPECT_GE(testing_kova::FreeLoadingsAuc(bz, d.mLoadings, q, nH), 0.95);

  // Masked responses, and all responses of held-out observations, against
  // their true values: the binary one by the sign of its latent value, the
  // continuous one by its latent value.
  struct Score {
    int right = 0, count = 0;
    std::vector<double> predicted, truth;
  } hidden, held;
  for (Eigen::Index j = 0; j < n; ++j) {
    const bool heldOut = d.mWeights(j) == 0;
    Score& binary = heldOut ? held : hidden;
    if (heldOut || d.mYMask(0, j) == 1) {
      ++binary.count;
      binary.right += (z(0, j) > 0) == (d.mResponses(0, j) == 1);
    }
    Score& continuous = heldOut ? held : hidden;
    if (heldOut || d.mYMask(1, j) == 1) {
      continuous.predicted.push_back(z(1, j));
      continuous.truth.push_back(d.mResponses(1, j));
    }
  }
  // A held-out observation has no response to lean on, only its X: on these
  // 75 the sign of the true linear predictor itself is right for 0.89.
  for (const Score* score : {&hidden, &held}) {
    SCOPED_TRACE(score == &held ? "held out" : "masked");
    ASSERT_GT(score->count, 50);
    ASSERT_GT(score->predicted.size(), 50u);
    EXPECT_GE(static_cast<double>(score->right) / score->count, score == &held ? 0.8 : 0.9);
    EXPECT_GE(Correlation(score->predicted, score->truth), 0.8);
  }
}

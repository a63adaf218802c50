// Recovery of a simulated truth by a whole plain run with Gaussian factors:
// which X variables load on which latent factor, and the masked responses.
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

TEST(Recovery, GaussianFactorsFindTheLoadingsAndPredictMaskedResponses) {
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

  // Masked responses against their values before masking: the binary one by
  // the sign of its latent value, the continuous one by its latent value.
  int right = 0, masked = 0;
  std::vector<double> predicted, truth;
  for (Eigen::Index j = 0; j < n; ++j) {
    if (d.mYMask(0, j) == 1) {
      ++masked;
      right += (z(0, j) > 0) == (d.mResponses(0, j) == 1);
    }
    if (d.mYMask(1, j) == 1) {
      predicted.push_back(z(1, j));
      truth.push_back(d.mResponses(1, j));
    }
  }
  ASSERT_GT(masked, 100);
  ASSERT_GT(predicted.size(), 100u);
  EXPECT_GE(static_cast<double>(right) / masked, 0.9);
  EXPECT_GE(Correlation(predicted, truth), 0.8);
}

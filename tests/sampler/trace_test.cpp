// The draws a chain keeps for the convergence diagnostics: every traced
// scalar of every kept draw that util::Thin keeps, checked against the
// history files, which hold every kept draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "result/tables.h"
#include "sampler/kova.h"
#include "settings/model.h"
#include "sim/simulate.h"
#include "tests/tempdir.h"
#include "util/diagnostics.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

void ExpectPrinted(double printed, double exact, const std::string& what) {
  EXPECT_NEAR(printed, exact, 1e-5 * (1 + std::abs(exact))) << what;
}

}  // namespace

TEST(Trace, KeepsTheThinnedDrawsOfEveryTracedScalar) {
  TempDir dir;
  SimulationSettings s;
  s.mnObservations = 20;
  s.mnX = 10;
  s.mnFactors = 2;
  s.mnBinary = 1;
  s.mnContinuous = 1;
  s.mBurnin = 3;
  // Not a multiple of the stride (3): the last thinned draw is the
  // 2,500th, and a count that rounds down would miss it.
  s.mnSamples = 2500;
  s.mSeed = 4;
  WriteSimulation(Simulate(s), s, ".");
  std::ofstream("parameters.txt", std::ios::app) << "History = 2500\nPrintIteration = 0\n";

  Model model;
  Kova k;
  CaptureStdout();
  ASSERT_TRUE(model.Load("parameters.txt"));
  k.LoadData(model);
  k.Initialise(model, 0);
  k.StartTrace(model.nMCSamples);
  k.Run(0, model);
  GetCapturedStdout();

  const Eigen::Index m = k.mCurrent.mA.rows(), K = k.mCurrent.mA.cols(), q = k.mnResponses;
  const std::ptrdiff_t stride = util::ThinningStride(2500);
  ASSERT_EQ(stride, 3);
  const Eigen::Index fixed = m + q * K + K + 1;
  const auto indicators = static_cast<Eigen::Index>(k.mTracedLoadings.size());
  ASSERT_EQ(k.mTraced.rows(), fixed + indicators);
  // This fit has loadings included in more than a fifth of the draws.
  ASSERT_GT(indicators, 0);
  ASSERT_EQ(k.mTraced.cols(), 834);

  const auto psi = NumberRows("mPsi_Hist.txt"), pib = NumberRows("mPib_Hist.txt"),
             alpha = NumberRows("mAlpha_Hist.txt"), loadings = NumberRows("mA_Hist.txt");
  ASSERT_EQ(psi.size(), 2500u);
  ASSERT_EQ(loadings.size(), 2500u * m);
  for (Eigen::Index t = 0; t < k.mTraced.cols(); ++t) {
    const std::size_t draw = static_cast<std::size_t>(t * stride);
    const std::string at = "thinned draw " + std::to_string(t);
    Eigen::Index r = 0;
    for (Eigen::Index i = 0; i < m; ++i) ExpectPrinted(psi[draw][i], k.mTraced(r++, t), at);
    for (Eigen::Index i = 0; i < q; ++i)
      for (Eigen::Index l = 0; l < K; ++l)
        ExpectPrinted(loadings[draw * m + i][l], k.mTraced(r++, t), at);
    for (Eigen::Index l = 0; l < K; ++l) ExpectPrinted(pib[draw][l], k.mTraced(r++, t), at);
    ExpectPrinted(alpha[draw][0], k.mTraced(r++, t), at);
    for (const Eigen::Index j : k.mTracedLoadings)
      EXPECT_EQ(k.mTraced(r++, t), loadings[draw * m + j / K][j % K] != 0 ? 1 : 0) << at;
    if (HasFailure()) break;
  }
  // The indicators chosen: on non-design columns, included in more than a
  // fifth of the thinned draws, the most often included first; none left
  // out that the history shows was included more often than the last.
  const int nH = model.NDesignVariables;
  std::vector<double> share(static_cast<std::size_t>(m * K), 0.0);
  for (Eigen::Index t = 0; t < k.mTraced.cols(); ++t)
    for (Eigen::Index i = 0; i < m; ++i)
      for (Eigen::Index l = nH; l < K; ++l)
        share[i * K + l] += (loadings[t * stride * m + i][l] != 0) / double(k.mTraced.cols());
  double last = 1;
  for (const Eigen::Index j : k.mTracedLoadings) {
    EXPECT_GE(j % K, nH);
    EXPECT_GT(share[j], 0.2);
    EXPECT_LE(share[j], last + 1e-12);
    last = share[j];
  }
  const auto traced = std::count_if(share.begin(), share.end(), [](double x) { return x > 0.2; });
  EXPECT_EQ(indicators, std::min<std::ptrdiff_t>(traced, 200));

  // One readable name per traced scalar, in the same order.
  const TableNames fit = NameTheFit(k, model.NDesignVariables, k.FittedXNames());
  const std::vector<std::string> names = k.TracedNames(fit);
  ASSERT_EQ(static_cast<Eigen::Index>(names.size()), k.mTraced.rows());
  EXPECT_EQ(names[0], "psi[" + fit.rows[0] + "]");
  EXPECT_EQ(names[m - 1], "psi[" + fit.rows[m - 1] + "]");
  EXPECT_EQ(names[m + K + 1], "loading[" + fit.rows[1] + "," + fit.factors[1] + "]");
  EXPECT_EQ(names[m + q * K + K - 1], "pib[latent2]");
  EXPECT_EQ(names[fixed - 1], "alpha");
  TableNames all = fit;
  NameLatentFactors(all, K);
  const Eigen::Index j = k.mTracedLoadings[0];
  EXPECT_EQ(names[fixed], "included[" + all.rows[j / K] + "," + all.factors[j % K] + "]");
}

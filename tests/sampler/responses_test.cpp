// Latent responses: every truncation side of every response kind, checked
// per draw, and the moments of the draws against the truncated normal.
#include <cmath>

#include "tests/sampler/sampler_fixture.h"
#include "util/stat.h"

using namespace testing_kova;

namespace {

const double kInvSqrt2Pi = 0.3989422804014327;

double phi(double x) { return kInvSqrt2Pi * std::exp(-0.5 * x * x); }

// Mean and variance of N(mu, s^2) restricted above h (above = true) or below h.
void Truncated(double mu, double s, double h, bool above, double& mean, double& var) {
  const double a = (h - mu) / s;
  double lambda;
  if (above) {
    lambda = phi(a) / (1 - util::normcdf(a));
    mean = mu + s * lambda;
    var = s * s * (1 + a * lambda - lambda * lambda);
  } else {
    lambda = phi(a) / util::normcdf(a);
    mean = mu - s * lambda;
    var = s * s * (1 - a * lambda - lambda * lambda);
  }
}

}  // namespace

TEST(SampleZ, EveryKindAndSide) {
  Model model;
  StateSetup setup;
  setup.responseMissing = 0;
  auto kova = MakeSampler(model, setup);
  Kova& K = *kova;
  K.Initialise(model, 0);
  const int nH = model.NDesignVariables, k = model.NLatentFactors;
  K.ManageHelperVariables(true, k);
  for (int s = 0; s < 3; ++s) {
    K.SampleF(k, nH);
    K.SampleB(k, nH, 1, 0, 0, 0);
    K.SamplePsi();
  }
  const int q = K.mnResponses;
  const int bin = 0, cat0 = K.mCategoryRows(0, 1);
  const int surv = q - K.mnContinuous - K.mnSurvival, cont = q - 1;
  // Observation 0: binary missing, categorical missing, survival mask 1,
  // continuous missing. Observation 1 and 2 observed; survival of
  // observation 4 censored (mask 2 from the fixture); the last is held out.
  for (int i = 0; i < q; ++i) K.mYMask(i, 0) = 1;
  for (int j = 1; j < 4; ++j)
    for (int i = 0; i < q; ++i) K.mYMask(i, j) = 0;
  ASSERT_EQ(K.mYMask(surv, 4), 2);
  K.mData(surv, 4) = 0.8;  // a positive recorded log time keeps the 1e-9 floor out of play
  const int last = setup.n - 1;
  ASSERT_EQ(K.mWeights(last), 0);

  struct Cell {
    const char* name;
    int i, j;
    int side;  // +1 above h, -1 below h, 0 unrestricted, 2 equals the data
    double h;
    double var;
  };
  const double psiS = K.mCurrent.mPsi(surv), psiT = K.mCurrent.mPsi(cont);
  std::vector<Cell> cells = {
      {"binary missing", bin, 0, 0, 0, 1},
      {"categorical missing", cat0, 0, 0, 0, 1},
      {"survival mask 1", surv, 0, +1, 0, psiS},
      {"continuous missing", cont, 0, 0, 0, psiT},
      {"survival observed", surv, 1, 2, 0, 0},
      {"continuous observed", cont, 1, 2, 0, 0},
      {"survival censored", surv, 4, +1, K.mData(surv, 4), psiS},
      // A held-out observation's responses are predicted, unrestricted by
      // whatever its data file holds.
      {"binary held out", bin, last, 0, 0, 1},
      {"categorical held out", cat0 + 1, last, 0, 0, 1},
      {"survival held out", surv, last, 0, 0, psiS},
      {"continuous held out", cont, last, 0, 0, psiT},
  };
  for (int j = 1; j < 4; ++j) {
    // Binary: above 0 for 1, below 0 for 0.
    cells.push_back({"binary observed", bin, j, K.mData(bin, j) > 0.5 ? +1 : -1, 0, 1});
    // Categorical codes j % 3 = 1, 2, 0: label L positive below L, negative at L, free above.
    const int L = static_cast<int>(K.mCategories(0, j));
    for (int t = 0; t < 2; ++t)
      cells.push_back({"categorical observed", cat0 + t, j, t < L ? +1 : (t == L ? -1 : 0), 0, 1});
  }

  const int N = 20000;
  std::vector<std::vector<double>> draws(cells.size());
  for (int d = 0; d < N; ++d) {
    K.SampleZ(k, nH);
    for (std::size_t c = 0; c < cells.size(); ++c) draws[c].push_back(K.mCurrent.mZ(cells[c].i, cells[c].j));
  }
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const Cell& cell = cells[c];
    SCOPED_TRACE(cell.name);
    const double mu = K.mCurrent.mA.row(cell.i).dot(K.mCurrent.mF.col(cell.j));
    if (cell.side == 2) {
      for (double z : draws[c]) ASSERT_EQ(z, K.mData(cell.i, cell.j));
      continue;
    }
    if (cell.side == 0) {
      ExpectMoments(MomentsOf(draws[c]), mu, cell.var);
      continue;
    }
    for (double z : draws[c]) ASSERT_TRUE(cell.side > 0 ? z > cell.h : z < cell.h);
    double mean, var;
    Truncated(mu, std::sqrt(cell.var), cell.h, cell.side > 0, mean, var);
    // The truncated normal's kurtosis is below 9 for these truncations.
    ExpectMoments(MomentsOf(draws[c]), mean, var, 9);
  }
  EXPECT_LT(ResidualError(K, false), 1e-9);
}

// What the responses table reports: the share of draws with a positive
// latent value is the predictive probability Phi(mu) of a 1, the level the
// stages give follows the continuation-ratio probabilities, and the linear
// predictor is a'f exactly.
TEST(SampleZ, PredictionsFollowThePredictive) {
  Model model;
  StateSetup setup;
  setup.responseMissing = 0;
  auto kova = MakeSampler(model, setup);
  Kova& K = *kova;
  K.Initialise(model, 0);
  const int nH = model.NDesignVariables, k = model.NLatentFactors;
  K.ManageHelperVariables(true, k);
  K.SampleF(k, nH);
  K.SampleB(k, nH, 1, 0, 0, 0);
  const int q = K.mnResponses, last = setup.n - 1;
  for (int i = 0; i < q; ++i) K.mYMask(i, 0) = 1;  // observation 0: every value hidden
  for (int i = 0; i < q; ++i) K.mYMask(i, 1) = 0;  // observation 1: every value observed
  const int bin = 0, first = K.mCategoryRows(0, 1), end = K.mCategoryRows(0, 2);
  ASSERT_EQ(K.LevelRows(), end - first + 1);
  auto mu = [&](int i, int j) { return K.mCurrent.mA.row(i).dot(K.mCurrent.mF.col(j)); };

  KovaResult sums;
  sums.Init(K.mnRows, static_cast<int>(K.mCurrent.mA.cols()), setup.n, q, 1, K.mbXMask, nH,
            K.LevelRows());
  const int N = 20000;
  for (int d = 0; d < N; ++d) {
    K.SampleZ(k, nH);
    sums.Accumulate(K.mCurrent, 1);
  }
  const KovaResult post = sums.Summarise(N, 1);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < setup.n; ++j) ASSERT_NEAR(post.mLinear(i, j), mu(i, j), 1e-12);

  auto expectShare = [&](double share, double p, const char* what) {
    EXPECT_NEAR(share, p, 5 * std::sqrt(p * (1 - p) / N) + 1e-12) << what;
  };
  for (int j : {0, last}) {
    SCOPED_TRACE(j == 0 ? "hidden" : "held out");
    expectShare(post.mAbove(bin, j), util::normcdf(mu(bin, j)), "binary");
    // Level l passes stages 0..l-1 and stops at stage l; the top level passes all.
    double pass = 1;
    for (int l = 0; l <= end - first; ++l) {
      const double p = l < end - first ? pass * (1 - util::normcdf(mu(first + l, j))) : pass;
      expectShare(post.mLevel(l, j), p, "categorical level");
      if (l < end - first) pass *= util::normcdf(mu(first + l, j));
    }
  }
  // An observed label gets its fitted probability, not the label repeated:
  // with the loadings and factors fixed, exactly Phi(mu) and the stages'
  // product.
  EXPECT_NEAR(post.mAbove(bin, 1), util::normcdf(mu(bin, 1)), 1e-12);
  double reach = 1;
  for (int l = 0; l <= end - first; ++l) {
    const double pass = l < end - first ? util::normcdf(mu(first + l, 1)) : 0;
    EXPECT_NEAR(post.mLevel(l, 1), reach * (1 - pass), 1e-12) << "level " << l;
    reach *= pass;
  }
}

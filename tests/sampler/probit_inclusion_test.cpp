// The spike-or-slab move of a probit row's loading with the latent values
// integrated out, alone on a fixed state: its draws of one loading must
// follow that loading's exact conditional given the factors and the row's
// other loadings, P(a = 0) and E[a | a != 0] found by quadrature of
// prod_j Phi(s_j (m_j + a f_j)) against the slab. A binary row and the two
// stages of a categorical response (the second stage sees only the labels
// past the first), with a column inclusion probability and with a
// per-loading one integrated out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sampler/kova.h"
#include "tests/sampler/sampler_fixture.h"
#include "util/random.h"
#include "util/stat.h"

namespace {

// The chain's mean against the exact value, and a standard error small
// enough for the comparison to mean something.
void ExpectMixing(const std::vector<double>& x, double exact, const std::string& what) {
  testing_kova::ExpectChainMean(x, exact, what);
  EXPECT_LT(testing_kova::Summarise(x).se, 0.02) << what << ": the chain mixes too slowly to test";
}

}  // namespace

TEST(ProbitInclusion, DrawsFollowTheConditionalWithTheLatentValuesIntegratedOut) {
  struct Case {
    const char* name;
    bool categorical;
    int row;  // the probit row moved
    int withPib2;
  };
  const Case cases[] = {
      {"binary row, column probability", false, 0, 0},
      {"binary row, per-loading probability", false, 0, 1},
      {"categorical first stage", true, 0, 1},
      {"categorical second stage", true, 1, 0},
  };
  const int n = 40, p = 4, k = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Random::SetFixedSeed(17);
    Normal normal;
    Model model;
    model.NObservations = n;
    model.NVariables = 1 + p;
    model.NBinaryResponses = c.categorical ? 0 : 1;
    model.NCategoricalResponses = c.categorical ? 1 : 0;
    model.NDesignVariables = 0;
    model.NLatentFactors = k;
    model.ShapeOfB = 2;
    model.PriorPiStandard = c.withPib2;
    Kova K;
    K.mnRows = 1 + p;
    K.mnObservations = n;
    K.mWeights = Array1D<double>::Ones(n);
    K.mnExcluded = 0;
    // Labels from a probit on a hidden factor; codes 0, 1, 2 for the
    // categorical response, which then has two stage rows.
    std::vector<double> hidden(n);
    K.mData = Array2D<double>::Zero(1 + p, n);
    for (int j = 0; j < n; ++j) {
      hidden[j] = normal.Next();
      const double z = 0.3 * hidden[j] + normal.Next();
      K.mData(0, j) = c.categorical ? (z < -0.4 ? 0 : z < 0.5 ? 1 : 2) : (z > 0 ? 1 : 0);
      for (int i = 1; i <= p; ++i) K.mData(i, j) = hidden[j] + normal.Next();
    }
    ASSERT_TRUE(K.ReformatData(model.NBinaryResponses, model.NCategoricalResponses, 0, 0));
    const int q = K.mnResponses;
    K.mYMask.setZero(q, n);
    K.mbXMask = false;
    K.mnControl = 0;
    K.mH = Array2D<double>::Ones(n, 0);
    K.Initialise(model, 0);
    K.ManageHelperVariables(true, k);
    KovaResult& cur = K.mCurrent;
    const int l = q;  // the first latent column
    for (int j = 0; j < n; ++j) {
      cur.mF(l, j) = hidden[j] + 0.3 * normal.Next();
      for (int t = 0; t < q; ++t) cur.mF(t, j) = 0.5 * normal.Next();
      cur.mF(l + 1, j) = normal.Next();
    }
    // The row's other loadings and the column's X loadings stay put: the
    // move leaves a column with no slab variance alone.
    for (int t = 0; t < cur.mA.cols(); ++t) cur.mTau(t) = 0;
    for (int r = 0; r < q; ++r) {
      cur.mA.row(r).setZero();
      cur.mA(r, r) = 0.8;
      cur.mA(r, l + 1) = 0.3;
    }
    for (int i = q; i < q + p; ++i) cur.mA(i, l) = 1;
    cur.mTau(l) = 1.5;
    cur.mPib(l) = 0.4;
    const int r = c.row;
    cur.mA(r, l) = 0;
    if (c.withPib2) cur.mPib2(r, l) = 0.5;

    // Exact: L(a) on the observations the row's labels speak for; a label
    // L passes the stages before it and stops at its own.
    std::vector<double> sign, others, f;
    for (int j = 0; j < n; ++j) {
      double s = 0;
      if (!c.categorical) {
        s = K.mData(0, j) == 1 ? 1 : -1;
      } else {
        const int L = static_cast<int>(K.mCategories(0, j));
        s = r < L ? 1 : r == L ? -1 : 0;
      }
      if (s == 0) continue;
      sign.push_back(s);
      others.push_back(cur.mA.row(r).dot(cur.mF.col(j).head(cur.mA.cols())));
      f.push_back(cur.mF(l, j));
    }
    const std::size_t N = sign.size();
    ASSERT_GT(N, 10u);
    auto logL = [&](double a) {
      double s = 0;
      for (std::size_t e = 0; e < N; ++e)
        s += std::log(util::normcdf(sign[e] * (others[e] + a * f[e])));
      return s;
    };
    const double tau = cur.mTau(l);
    const double prior = c.withPib2 ? cur.mPib(l) * K.mPrior.mPiMean : cur.mPib(l);
    double mass = 0, first = 0;
    const double h = 1e-3, base = logL(0);
    for (double a = -12; a <= 12; a += h) {
      const double w = std::exp(logL(a) - base - 0.5 * a * a / tau) / std::sqrt(2 * M_PI * tau);
      mass += w * h;
      first += a * w * h;
    }
    const double odds = prior / (1 - prior) * mass;
    const double exactOut = 1 / (1 + odds), exactMean = first / mass;

    std::vector<double> out, value;
    const int draws = 200000;
    for (int it = 0; it < draws; ++it) {
      K.SampleProbitInclusion(k, 0, c.withPib2);
      const double a = cur.mA(r, l);
      out.push_back(a == 0);
      if (a != 0) value.push_back(a);
    }
    ExpectMixing(out, exactOut, "P(a == 0)");
    ExpectMixing(value, exactMean, "E[a | a != 0]");
  }
}

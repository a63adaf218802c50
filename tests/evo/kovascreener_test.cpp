// The screening sampler: its data block, its start from the main fit's
// summary, its chain, and that it finds the candidates that load on the
// current model's factors.
#include "evo/kovascreener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sampler/sampler_fixture.h"
#include "util/error.h"
#include "util/random.h"

namespace {

struct ScreenSetup {
  int n = 40;
  int nB = 1, nS = 0, nT = 1;  // response rows, q = nB + 2 nC + nS + nT
  // Categorical responses, each coded 0, 1, 2: two indicator rows apiece.
  int nC = 0;
  std::vector<int> modelVars = {5, 1};  // data-file indices, in working order
  int P = 8;                            // X variables in the data file
  int k = 2;
  int nH = 1;
  int heldOut = 3;  // the last observations get weight 0
  bool xMask = true;
  int withPib2 = 1;
  int inverseWishart = 0;
  bool constantRow = false;  // design row 1 constant over the observations
};

// The whole data set, the search's bookkeeping and a main sampler whose
// posterior summary describes the current model (q + p rows).
struct Fixture {
  Model model;
  Kova main;
  Array2D<double> allData, allXMask, F;
  Array1D<int> candidate, variablesIn;
  Array1D<double> weights;
  std::vector<int> signal;  // candidates that load on a latent factor
  int q = 0, p = 0, K = 0;
};

// Candidate v with v even loads on latent factor (v / 2) mod k; odd
// candidates are noise.
void Build(Fixture& f, const ScreenSetup& s) {
  Normal z;
  Uniform u;
  const int n = s.n;
  f.q = s.nB + 2 * s.nC + s.nS + s.nT;
  f.p = static_cast<int>(s.modelVars.size());
  f.K = s.nH + f.q + s.k;
  const int q = f.q, p = f.p, K = f.K, nH = s.nH;
  Model& m = f.model;
  m.NObservations = n;
  m.NLatentFactors = s.k;
  m.NDesignVariables = nH;
  m.NBinaryResponses = s.nB;
  m.NCategoricalResponses = s.nC;
  m.NSurvivalResponses = s.nS;
  m.NContinuousResponses = s.nT;
  m.ShapeOfB = 2;
  m.PriorPiStandard = s.withPib2;
  m.InverseWishart = s.inverseWishart;
  m.NonGaussianFactors = 0;

  f.weights = Array1D<double>::Ones(n);
  for (int j = n - s.heldOut; j < n; ++j) f.weights(j) = 0;

  f.F.resize(K, n);
  for (int t = 0; t < K; ++t)
    for (int j = 0; j < n; ++j) f.F(t, j) = z.Next();
  if (nH > 0) f.F.row(0).setOnes();
  if (s.constantRow) f.F.row(1).setConstant(0.7);
  const auto latent = [&](int t) { return f.F.row(nH + q + t); };

  f.allData.resize(q + s.P, n);
  // The main sampler's record of the categorical responses, as the
  // reformatting of the data file leaves it.
  f.main.mnCategorical = f.main.mnExtraRows = s.nC;
  f.main.mCategories.resize(s.nC, n);
  f.main.mCategoryRows.resize(s.nC, 3);
  for (int c = 0; c < s.nC; ++c)
    f.main.mCategoryRows.row(c) << s.nB + c, s.nB + 2 * c, s.nB + 2 * c + 2;
  for (int j = 0; j < n; ++j) {
    int r = 0;
    const double eta = latent(0)(j);
    for (int b = 0; b < s.nB; ++b) f.allData(r++, j) = eta + 0.5 * z.Next() > 0 ? 1 : 0;
    for (int c = 0; c < s.nC; ++c, r += 2) {
      const double x = eta + 0.5 * z.Next();
      const int code = x < -0.5 ? 0 : x < 0.5 ? 1 : 2;
      f.main.mCategories(c, j) = code;
      f.allData(r, j) = code == 0;
      f.allData(r + 1, j) = code == 1;
    }
    for (int c = 0; c < s.nS; ++c) f.allData(r++, j) = 1 + 0.5 * eta + 0.3 * z.Next();
    for (int c = 0; c < s.nT; ++c) f.allData(r++, j) = eta + 0.5 * z.Next();
  }
  f.candidate = Array1D<int>::Ones(s.P);
  // The search keeps a list of capacity P; only its first p entries count.
  f.variablesIn = Array1D<int>::Constant(s.P, 0);
  for (int j = 0; j < p; ++j) {
    f.variablesIn(j) = s.modelVars[j];
    f.candidate(s.modelVars[j]) = 0;
  }
  for (int v = 0; v < s.P; ++v) {
    auto row = f.allData.row(q + v);
    for (int j = 0; j < n; ++j) row(j) = 5 + 0.5 * z.Next();
    const auto pos = std::find(s.modelVars.begin(), s.modelVars.end(), v);
    if (pos != s.modelVars.end()) {
      row += latent(static_cast<int>(pos - s.modelVars.begin()) % s.k);
    } else if (v % 2 == 0) {
      row += (1.0 + 0.1 * (v % 3)) * latent((v / 2) % s.k);
      f.signal.push_back(v);
    }
  }
  f.allXMask.setZero(s.P, n);
  if (s.xMask) {
    for (int v = 0; v < s.P; ++v)
      for (int j = 2; j < n; ++j)
        if (u.Next() < 0.1) f.allXMask(v, j) = 1;
  }

  // The main fit's summary: the shape of a fitted model, every entry
  // perturbed so that each row and column is told apart.
  KovaResult& post = f.main.mPosterior;
  const int mm = q + p;
  post.mA.setZero(mm, K);
  for (int r = 0; r < q; ++r) {
    post.mA(r, nH + r) = 1;
    post.mA(r, nH + q) = 0.8;
  }
  for (int j = 0; j < p; ++j) {
    if (nH > 0) post.mA(q + j, 0) = 5;
    post.mA(q + j, nH + q + j % s.k) = 1;
  }
  post.mPostPib.setZero(mm, K);
  post.mPib2.resize(s.withPib2 ? mm : 0, s.withPib2 ? K : 0);
  for (int i = 0; i < mm; ++i) {
    for (int l = 0; l < K; ++l) {
      post.mA(i, l) += 0.05 * z.Next();
      post.mPostPib(i, l) = u.Next();
      if (s.withPib2) post.mPib2(i, l) = u.Next();
    }
  }
  post.mPsi.resize(mm);
  for (int i = 0; i < mm; ++i) post.mPsi(i) = 0.2 + u.Next();
  post.mTau.resize(K);
  for (int l = 0; l < K; ++l) post.mTau(l) = 0.5 + u.Next();
  post.mF = f.F;
  if (s.xMask) {
    post.mX.resize(p, n);
    for (int j = 0; j < p; ++j)
      for (int o = 0; o < n; ++o) post.mX(j, o) = 100 + z.Next();
  }
}

void Load(KovaScreener& s, Fixture& f, const ScreenSetup& setup) {
  ASSERT_TRUE(s.SetData(f.allData, f.allXMask, f.candidate, f.F, f.weights, f.q, f.variablesIn,
                        f.p, setup.xMask));
  ASSERT_EQ(s.InitResponse(setup.nB, setup.nC, setup.nS, setup.nT, setup.nC), 1);
}

// Largest violation of what the sweep reads (the data, with masked X
// entries at their imputed values once a sweep has drawn them, and the
// response rows held at the data), held-out observations included.
double ResidualError(const Kova& k, bool imputed) {
  Array2D<double> Y = k.mData;
  const int q = k.mnResponses;
  if (k.mbXMask && imputed) {
    for (Eigen::Index r = 0; r < k.mXMask.rows(); ++r)
      for (Eigen::Index j = 0; j < Y.cols(); ++j)
        if (k.mXMask(r, j) > 0) Y(q + r, j) = k.mCurrent.mX(r, j);
  }
  return testing_kova::StateError(k, Y);
}

double MaxAbs(const Array2D<double>& a) { return a.size() == 0 ? 0 : a.cwiseAbs().maxCoeff(); }

}  // namespace

TEST(KovaScreener, SetDataLayout) {
  struct Case {
    const char* name;
    std::vector<int> modelVars;
    bool xMask;
    int heldOut;
    std::vector<int> order;  // expected mScreenIndex
  };
  const Case cases[] = {
      {"two model variables, X mask, held-out observations", {5, 1}, true, 3,
       {5, 1, 0, 2, 3, 4, 6, 7}},
      {"no model variable", {}, false, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    KovaScreener s;
    ScreenSetup setup;
    setup.modelVars = c.modelVars;
    setup.xMask = c.xMask;
    setup.heldOut = c.heldOut;
    Build(f, setup);
    Load(s, f, setup);
    const int q = f.q, n = setup.n;

    EXPECT_EQ(s.mnResponses, q);
    EXPECT_EQ(s.mnBinary, setup.nB);
    EXPECT_EQ(s.mnContinuous, setup.nT);
    EXPECT_EQ(s.mnRows, q + setup.P);
    EXPECT_EQ(s.mnObservations, n);
    EXPECT_EQ(s.mbXMask, c.xMask);
    EXPECT_EQ(s.mScreenIndex, c.order);
    ASSERT_EQ(s.mData.rows(), q + setup.P);
    ASSERT_EQ(s.mData.cols(), n);
    EXPECT_EQ(s.mData.topRows(q), f.allData.topRows(q));
    if (c.xMask) {
      ASSERT_EQ(s.mXMask.rows(), setup.P);
      ASSERT_EQ(s.mXMask.cols(), n);
    }
    for (int r = 0; r < setup.P; ++r) {
      SCOPED_TRACE("X row " + std::to_string(r));
      EXPECT_EQ(s.mData.row(q + r), f.allData.row(q + c.order[r]));
      if (c.xMask) { EXPECT_EQ(s.mXMask.row(r), f.allXMask.row(c.order[r])); }
    }
    EXPECT_EQ(s.mH, f.F.transpose());
    EXPECT_EQ(s.mWeights, f.weights);
    EXPECT_EQ(s.mnExcluded, c.heldOut);
  }
}

TEST(KovaScreener, InitialiseStartsFromMainSummary) {
  struct Case {
    const char* name;
    ScreenSetup setup;
  };
  ScreenSetup masked;
  ScreenSetup constant;
  constant.nH = 2;
  constant.constantRow = true;
  constant.heldOut = 0;
  constant.xMask = false;
  constant.withPib2 = 0;
  ScreenSetup wishart;
  wishart.inverseWishart = 1;
  wishart.nS = 1;
  ScreenSetup noDesign;
  noDesign.nH = 0;
  noDesign.modelVars = {6, 3, 0};
  ScreenSetup categorical;
  categorical.nC = 1;
  const Case cases[] = {{"X mask, held-out observations", masked},
                        {"constant design row, all kept, no mask", constant},
                        {"inverse-Wishart, survival row", wishart},
                        {"no design column", noDesign},
                        {"categorical response beside binary and continuous", categorical}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenSetup& setup = c.setup;
    Fixture f;
    KovaScreener s;
    Build(f, setup);
    Load(s, f, setup);
    // The data block as the screener received it, before the start values.
    Array2D<double> Y = s.mData;
    s.Initialise(f.model, f.main);
    const KovaResult& post = f.main.mPosterior;
    const KovaResult& cur = s.mCurrent;
    const int q = f.q, p = f.p, K = f.K, nH = setup.nH, n = setup.n;
    const int m = q + setup.P, mm = q + p;
    ASSERT_EQ(cur.mA.rows(), m);
    ASSERT_EQ(cur.mA.cols(), K);
    ASSERT_EQ(cur.mF.rows(), K);
    ASSERT_EQ(cur.mF.cols(), n);

    // Masked values (held-out observations' too): the model's from the main
    // fit's imputations, the candidates' at their row mean over observed,
    // kept values.
    if (setup.xMask) {
      for (int r = 0; r < setup.P; ++r) {
        double sum = 0;
        int count = 0;
        for (int o = 0; o < n; ++o)
          if (f.weights(o) != 0 && s.mXMask(r, o) == 0) {
            sum += Y(q + r, o);
            ++count;
          }
        for (int o = 0; o < n; ++o) {
          if (s.mXMask(r, o) <= 0) continue;
          Y(q + r, o) = r < p ? post.mX(r, o) : sum / count;
        }
      }
    }
    EXPECT_LT(MaxAbs(s.mData - Y), 1e-12);

    // Start values before the standardisation.
    const Array2D<double> F0 = f.F;
    Array2D<double> A0 = Array2D<double>::Zero(m, K);
    A0.topRows(mm) = post.mA;
    for (int i = mm; i < m; ++i) {
      double mean = 0;
      for (int o = 0; o < n; ++o) mean += Y(i, o) * f.weights(o);
      if (nH > 0) A0(i, 0) = mean / (n - setup.heldOut);
    }
    Array1D<double> tau = Kova::Var(F0);
    for (int t = 0; t < K; ++t)
      if (F0.row(t).maxCoeff() == F0.row(t).minCoeff()) tau(t) = 1e-9;
    if (setup.inverseWishart) tau.tail(K - nH).setOnes();
    Array2D<double> A = A0, F = F0;
    for (int t = 1; t < K; ++t) {
      A.col(t) *= std::sqrt(tau(t));
      F.row(t) /= std::sqrt(tau(t));
    }
    EXPECT_LT(MaxAbs(cur.mA - A), 1e-9);
    EXPECT_LT(MaxAbs(cur.mF - F), 1e-9);
    const Array1D<double> v = Kova::Var(cur.mF);
    for (int t = 1; t < K; ++t) {
      if (setup.inverseWishart && t >= nH) continue;
      if (setup.constantRow && t == 1) {
        EXPECT_NEAR(cur.mF(1, 0), 0.7 / std::sqrt(1e-9), 1e-6);
        EXPECT_NEAR(cur.mA(0, 1), post.mA(0, 1) * std::sqrt(1e-9), 1e-15);
      } else {
        EXPECT_NEAR(v(t), 1, 1e-9) << "factor row " << t;
      }
    }
    EXPECT_LT(ResidualError(s, false), 1e-9);

    if (setup.inverseWishart) {
      EXPECT_EQ(cur.mTau.head(nH), post.mTau.head(nH));
      EXPECT_EQ(cur.mTau.tail(K - nH), Array1D<double>::Ones(K - nH));
    } else {
      EXPECT_EQ(cur.mTau, post.mTau);
    }
    EXPECT_EQ(cur.mPsi.head(mm), post.mPsi);
    for (int i = mm; i < m; ++i) EXPECT_DOUBLE_EQ(cur.mPsi(i), 2.0 / 10.0);
    EXPECT_EQ(cur.mPostPib.topRows(mm), post.mPostPib);
    EXPECT_EQ(MaxAbs(cur.mPostPib.bottomRows(m - mm).rightCols(K - 1)), 0);
    EXPECT_EQ(cur.mPostPib.bottomRows(m - mm).col(0),
              Array1D<double>::Constant(m - mm, nH > 0 ? 1 : 0));
    if (setup.withPib2) {
      ASSERT_EQ(cur.mPib2.rows(), m);
      EXPECT_EQ(cur.mPib2.topRows(mm), post.mPib2);
    }
    if (setup.xMask) {
      // The data with the imputations they start from.
      EXPECT_EQ(cur.mX, s.mData.bottomRows(setup.P));
    } else {
      EXPECT_EQ(cur.mX.size(), 0);
    }
    // The categorical layout is the main fit's; its level records (the three
    // levels of each response) are sized from it.
    EXPECT_EQ(s.mCategoryRows, f.main.mCategoryRows);
    EXPECT_EQ(cur.mLevel.rows(), 3 * setup.nC);
    EXPECT_EQ(s.mSums.mLevel.rows(), 3 * setup.nC);
  }
}

namespace {

// Records every sweep of the chain and the invariants after it.
class RecordingScreener : public KovaScreener {
 public:
  struct Sweep {
    int iteration, screening, nonGaussian, setting;
    double keptBefore;  // draws accumulated before this sweep
    double sparsity, residualError;
    bool frozen;  // response loadings and factors as they started
  };

  void Iterate(int nLatent, int nH, int withPib2, int screening, double alpha, int nonGaussian,
               int inverseWishart, int iteration, int gPrior) override {
    Sweep s{iteration, screening, nonGaussian, mModel->NonGaussianFactors,
            mSums.mPostPib(0, 0), 0, 0, false};
    KovaScreener::Iterate(nLatent, nH, withPib2, screening, alpha, nonGaussian, inverseWishart,
                          iteration, gPrior);
    s.sparsity = mSparsity;
    s.residualError = ResidualError(*this, true);
    s.frozen = mCurrent.mA.topRows(mnResponses) == mStartA && mCurrent.mF == mStartF;
    mSweeps.push_back(s);
  }

  Model* mModel = nullptr;
  Array2D<double> mStartA, mStartF;
  std::vector<Sweep> mSweeps;
};

}  // namespace

TEST(KovaScreener, RunChain) {
  struct Case {
    const char* name;
    int nonGaussian, print, burnin, samples;
  };
  const Case cases[] = {
      {"Gaussian factors, progress every sweep", 0, 1, 4, 6},
      {"mixture factors: 50 sweeps of delay", 1, 20, 3, 5},
      {"PrintIteration 0", 0, 0, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    RecordingScreener s;
    ScreenSetup setup;
    Build(f, setup);
    Load(s, f, setup);
    Model& model = f.model;
    model.NonGaussianFactors = c.nonGaussian;
    model.PrintIteration = c.print;
    model.Burnin_Select = c.burnin;
    model.nMCSamples_Select = c.samples;
    s.Initialise(model, f.main);
    s.mModel = &model;
    s.mStartA = s.mCurrent.mA.topRows(f.q);
    s.mStartF = s.mCurrent.mF;

    testing::internal::CaptureStdout();
    s.Run(model);
    const std::string out = testing::internal::GetCapturedStdout();

    const int delay = c.nonGaussian ? 50 : 0;
    const int total = c.burnin + c.samples + delay;
    ASSERT_EQ(static_cast<int>(s.mSweeps.size()), total);
    std::ostringstream expected;
    for (int i = 1; i <= total; ++i) {
      const auto& w = s.mSweeps[i - 1];
      SCOPED_TRACE("sweep " + std::to_string(i));
      EXPECT_EQ(w.iteration, i);
      EXPECT_EQ(w.screening, 1);
      const int on = (c.nonGaussian && i > delay) ? c.nonGaussian : 0;
      EXPECT_EQ(w.nonGaussian, on);
      EXPECT_EQ(w.setting, on);
      EXPECT_EQ(w.keptBefore, std::max(0, i - 1 - c.burnin - delay));
      EXPECT_LT(w.residualError, 1e-9);
      EXPECT_TRUE(w.frozen);
      if (c.print <= 1 || i % c.print == 0)
        expected << "MCMC iteration " << i << "\nSparsity " << w.sparsity << "\n";
    }
    EXPECT_EQ(out, expected.str());
    EXPECT_EQ(model.NonGaussianFactors, c.nonGaussian);
    // The intercept's inclusion is 1 in every draw: its sum counted the
    // kept draws before each sweep (above), and their summary mean is 1.
    // The summary is formed from the sums in place, using them up.
    EXPECT_EQ(s.mSums.mPostPib.size(), 0);
    EXPECT_DOUBLE_EQ(s.mPosterior.mPostPib(0, 0), 1);
    EXPECT_EQ(s.mPosterior.mA.rows(), s.mnRows);
  }
}

// The screening chain of a search whose responses include categorical ones:
// it runs and sums over level records the size of the main fit's, and a
// screener told of other categorical responses than the main fit's is
// refused rather than left to read rows it does not have.
TEST(KovaScreener, CategoricalResponsesRunWithTheMainFitsLayout) {
  Fixture f;
  ScreenSetup setup;
  setup.nB = 0;
  setup.nC = 2;
  Build(f, setup);
  Model& model = f.model;
  model.NonGaussianFactors = 0;
  model.PrintIteration = 0;
  model.Burnin_Select = 2;
  model.nMCSamples_Select = 3;
  {
    KovaScreener s;
    Load(s, f, setup);
    s.Initialise(model, f.main);
    testing::internal::CaptureStdout();
    s.Run(model);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.mPosterior.mnLevelRows, 6);
    EXPECT_EQ(s.mPosterior.mLevel.rows(), 6);
    EXPECT_TRUE(s.mPosterior.mA.allFinite());
  }
  KovaScreener s;
  ASSERT_TRUE(s.SetData(f.allData, f.allXMask, f.candidate, f.F, f.weights, f.q, f.variablesIn,
                        f.p, setup.xMask));
  s.InitResponse(0, 0, 0, f.q, 0);
  testing::internal::CaptureStdout();
  EXPECT_THROW(s.Initialise(model, f.main), ProgramExit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Cannot screen candidates: the screening chain's categorical responses differ from "
            "the model's\n");
}

TEST(KovaScreener, RunRejectsNegativeBurnin) {
  Fixture f;
  KovaScreener s;
  ScreenSetup setup;
  Build(f, setup);
  Load(s, f, setup);
  f.model.Burnin_Select = -5;
  f.model.nMCSamples_Select = 10;
  s.Initialise(f.model, f.main);
  testing::internal::CaptureStdout();
  EXPECT_THROW(s.Run(f.model), ProgramExit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Burnin_Select = -5 is negative; the screening chain needs a burn-in of 0 or more "
            "sweeps\n");
}

TEST(KovaScreener, LoadDataEndsTheRun) {
  KovaScreener s;
  Model model;
  testing::internal::CaptureStdout();
  EXPECT_THROW(s.LoadData(model), ProgramExit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "KovaScreener::LoadData: This function should not be called\n");
}

// Candidates built from a factor of the current model are found; pure noise
// is not.
TEST(KovaScreener, RanksCandidatesOnTheModelFactorsFirst) {
  for (int withPib2 : {1, 0}) {
    SCOPED_TRACE("PriorPiStandard " + std::to_string(withPib2));
    Fixture f;
    KovaScreener s;
    ScreenSetup setup;
    setup.n = 300;
    setup.P = 22;
    setup.heldOut = 5;
    setup.withPib2 = withPib2;
    Build(f, setup);
    Load(s, f, setup);
    Model& model = f.model;
    model.Burnin_Select = 100;
    model.nMCSamples_Select = 300;
    model.PrintIteration = 1000000;
    s.Initialise(model, f.main);
    s.Run(model);
    const int nH = model.NDesignVariables;
    s.RankVariables(nH - model.NControlVariables, nH, f.p, true);

    const int nSignal = static_cast<int>(f.signal.size());
    ASSERT_EQ(nSignal, 11);
    ASSERT_EQ(static_cast<int>(s.mRankIndex.size()), setup.P - f.p);
    const std::set<int> top(s.mRankIndex.begin(), s.mRankIndex.begin() + nSignal);
    EXPECT_EQ(top, std::set<int>(f.signal.begin(), f.signal.end()));
    // A noise candidate that happens to correlate with a factor may well be
    // included (with 11 of them against several columns at n = 300, one
    // above 0.5 is common), so noise is judged by its mean inclusion.
    double noise = 0;
    for (int r = 0; r < static_cast<int>(s.mRankValue.size()); ++r) {
      SCOPED_TRACE("rank " + std::to_string(r) + ", variable " +
                   std::to_string(s.mRankIndex[r]));
      if (r < nSignal)
        EXPECT_GT(s.mRankValue[r], 0.95);
      else
        noise += s.mRankValue[r] / (s.mRankValue.size() - nSignal);
    }
    EXPECT_LT(noise, 0.3);
  }
}

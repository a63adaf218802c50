// Closed-form candidate scores against the formula summed directly, the
// selection walk (threshold, cap, ties, NaN terms) and the external
// probability table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/evo/evo_fixture.h"
#include "tests/tempdir.h"
#include "util/error.h"

using testing_evo::MakeEvo;

namespace {

constexpr int kQ = 1, kNH = 1, kK = 2, kKK = kNH + kQ + kK;

// Strength of each X variable on latent factor 1 or 2 (variables 0 and 1 are
// the founders); variable 7 duplicates 3 and variable 6 is constant.
struct Signal {
  double c;
  int factor;
};
const Signal kSignal[] = {{3.0, 0}, {2.5, 1}, {2.0, 0}, {1.5, 1}, {0.6, 1},
                          {0.0, 0}, {0.0, 0}, {1.5, 1}, {0.75, 0}};
constexpr int kP = 9;

// A search state after a fit: the founder in the model, the intercept as the
// design, posterior mean factors set by hand, and the adjusted data prepared.
// `extra` noise variables follow the designed ones; the last `heldOut`
// observations have weight 0.
std::unique_ptr<KovaEvo> MakeScored(Model& model, int n, bool xMask, bool zeroResponseFactor,
                                    int extra = 0, int heldOut = 0) {
  model.NDesignVariables = kNH;
  model.NLatentFactors = kK;
  model.EvolVarIn = 2;
  auto evo = MakeEvo(kQ, kP + extra, n, xMask);
  KovaEvo& e = *evo;
  Normal normal;
  Array2D<double> F(kKK, n);
  for (int j = 0; j < n; ++j) {
    F(0, j) = 1;
    for (int t = 1; t < kKK; ++t) F(t, j) = normal.Next();
  }
  if (zeroResponseFactor) F.row(1).setZero();
  for (int v = 0; v < kP + extra; ++v) {
    const Signal sig = v < kP ? kSignal[v] : Signal{0.0, 0};
    for (int j = 0; j < n; ++j) {
      const double f = F(kNH + kQ + sig.factor, j);
      e.mData(kQ + v, j) = 5 + sig.c * f + (v == 6 ? 0.0 : normal.Next());
    }
  }
  e.mData.row(kQ + 7) = e.mData.row(kQ + 3);
  if (xMask) e.mXMask.row(7) = e.mXMask.row(3);
  e.mWeights.tail(heldOut).setZero();
  testing::internal::CaptureStdout();
  e.LoadDataEvol(model);
  (void)testing::internal::GetCapturedStdout();
  e.mCurrent.mF = F.topRows(kNH);
  e.RemoveDesignEffect(model);
  e.mPosterior.mF = F;
  e.mPosterior.mTau.resize(kKK);
  e.mPosterior.mTau << 1, 0.8, 1.2, 0.9;
  e.mPosterior.mPib.resize(kKK);
  e.mPosterior.mPib << 1, 0.4, 0.5, 0.6;
  return evo;
}

// The closed-form log odds summed over the candidate's kept, observed values.
double DirectLogOdds(const KovaEvo& e, const Model& m, int v, int t) {
  const int q = e.mnResponses, P = e.mnAllRows - q, p = e.mnVariablesIn;
  const double pi = m.PriorPiMean * e.mPosterior.mPib(t) * (m.PriorRhoN + q + p) /
                    (m.PriorRhoN + q + P);
  const double logO = std::log(pi / (1 - pi));
  const double tau = e.mPosterior.mTau(t);
  std::vector<Eigen::Index> obs;
  for (Eigen::Index o = 0; o < e.mAdjustedData.cols(); ++o)
    if (e.mWeights(o) != 0 && (!e.mbXMask || e.mAllXMask(v, o) == 0)) obs.push_back(o);
  const double N = static_cast<double>(obs.size());
  auto x = [&](Eigen::Index o) { return e.mAdjustedData(q + v, o); };
  auto f = [&](Eigen::Index o) { return e.mPosterior.mF(t, o); };
  double S = 0, Sfx = 0, Sxx = 0;
  for (auto o : obs) {
    S += f(o) * f(o);
    Sfx += f(o) * x(o);
    Sxx += x(o) * x(o);
  }
  const double beta = S > 0 ? Sfx / S : 0;
  double r2 = 0;
  for (auto o : obs) r2 += (x(o) - beta * f(o)) * (x(o) - beta * f(o));
  const double s2 = r2 / (N - 1), s02 = Sxx / N;
  const double v1 = s2 / S + tau, v0 = s02 / S;
  return logO + 0.5 * std::log(v0) - 0.5 * std::log(v1) -
         0.5 * beta * beta * (v0 - v1) / (v0 * v1);
}

std::string Line(int v, double score) {
  std::ostringstream s;
  s << v + 1 << '\t' << score << '\n';
  return s.str();
}

}  // namespace

TEST(Scoring, LogOddsEqualTheDirectSums) {
  struct Case {
    bool xMask;
    int extra;    // enough makes the masked sums run over several blocks
    int heldOut;  // observations of weight 0: data, but not fitted
  };
  for (const Case c : {Case{false, 0, 0}, Case{true, 0, 0}, Case{false, 600, 0},
                       Case{true, 600, 0}, Case{false, 0, 6}, Case{true, 600, 6}}) {
    SCOPED_TRACE(std::string(c.xMask ? "X mask" : "no mask") + ", extra " +
                 std::to_string(c.extra) + ", held out " + std::to_string(c.heldOut));
    Model model;
    auto evo = MakeScored(model, 40, c.xMask, true, c.extra, c.heldOut);
    const KovaEvo& e = *evo;
    const int P = kP + c.extra;
    const Array1D<double> logO = e.ColumnPriorLogOdds(model);
    const Array2D<double> L = e.CandidateLogOdds(model);
    ASSERT_EQ(L.rows(), P);
    ASSERT_EQ(L.cols(), kKK - kNH);
    for (int t = kNH; t < kKK; ++t) {
      const double pi = 0.9 * e.mPosterior.mPib(t) * (200.0 + 1 + 2) / (200.0 + 1 + P);
      EXPECT_NEAR(logO(t - kNH), std::log(pi / (1 - pi)), 1e-14);
    }
    for (int v = 0; v < P; ++v) {
      for (int t = kNH; t < kKK; ++t) {
        const double expected = DirectLogOdds(e, model, v, t);
        const double got = L(v, t - kNH);
        // The zero response-factor row and the constant variable give NaN.
        if (t == 1 || v == 6) {
          EXPECT_TRUE(std::isnan(got)) << "v " << v << " t " << t;
          EXPECT_TRUE(std::isnan(expected));
        } else {
          EXPECT_NEAR(got, expected, 1e-9 * (1 + std::fabs(expected))) << "v " << v << " t " << t;
        }
      }
    }
  }
}

TEST(Scoring, ClosedFormSelection) {
  Model model;
  auto evo = MakeScored(model, 40, true, true);
  KovaEvo& e = *evo;
  const Array2D<double> L = e.CandidateLogOdds(model);
  // Scores: the best non-NaN column; the NaN response column never counts.
  std::vector<double> best(kP);
  for (int v = 0; v < kP; ++v) best[v] = std::max(L(v, 1), L(v, 2));
  // The data give this order, with the duplicate tied to variable 2 exactly.
  ASSERT_EQ(best[3], best[7]);
  ASSERT_GT(best[2], best[3]);
  ASSERT_GT(best[3], best[8]);
  ASSERT_GT(best[8], std::log(19.0));
  ASSERT_GT(std::log(19.0), best[4]);
  ASSERT_GT(best[4], best[5]);
  const double mid = (best[3] + best[8]) / 2;

  struct Case {
    const char* name;
    double T;
    int cap;
    std::vector<int> selected;
  };
  const Case cases[] = {
      {"default threshold", 0.95, 25, {2, 3, 7, 8}},
      {"cap 2", 0.95, 2, {2, 3}},
      {"cap 3 takes the tie in index order", 0.95, 3, {2, 3, 7}},
      {"cap 0 stops after the first", 0.95, 0, {2}},
      {"threshold between two scores", 1 / (1 + std::exp(-mid)), 25, {2, 3, 7}},
      // The founders and the variable whose terms are all NaN stay out.
      {"threshold near 0", 1e-8, 25, {2, 3, 7, 8, 4, 5}},
      {"threshold 1 selects nothing", 1, 25, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.EvolIncludeVariableThreshold = c.T;
    model.EvolMaximumVariablesPerIteration = c.cap;
    std::vector<int> list = {99};
    testing::internal::CaptureStdout();
    const int N = e.FindIncludeVariables_1(list, model);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(list, c.selected);
    EXPECT_EQ(N, static_cast<int>(c.selected.size()));
    std::string expected;
    for (int v : c.selected) expected += Line(v, best[v]);
    EXPECT_EQ(out, expected);
  }
}

TEST(Scoring, NoCandidateLeft) {
  TempDir dir;
  Model model;
  auto evo = MakeScored(model, 20, false, false);
  KovaEvo& e = *evo;
  e.mnVariablesIn = kP;
  for (int v = 0; v < kP; ++v) e.mVariablesIn(v) = v;
  e.mCandidate.setZero();
  std::vector<int> list = {4, 5};
  testing::internal::CaptureStdout();
  EXPECT_EQ(e.FindIncludeVariables_1(list, model), 0);
  EXPECT_TRUE(list.empty());
  list = {4, 5};
  EXPECT_EQ(e.FindIncludeVariables(list, model), 0);
  EXPECT_EQ(list, (std::vector<int>{4, 5}));
  e.CalculateExternalProbs(model);
  e.mOutput.Commit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ReadFile("mExternalProb.txt"), "\n");
  EXPECT_EQ(e.mExternalProb.rows(), 0);
}

TEST(Scoring, ExternalProbabilityFile) {
  TempDir dir;
  Model model;
  // Variable 4 is an exact multiple of factor 1: its log odds on that column
  // approach n / 2, far above 710.
  auto evo = MakeScored(model, 1600, false, false);
  KovaEvo& e = *evo;
  e.mAdjustedData.row(kQ + 4) = 10 * e.mPosterior.mF.row(kNH + kQ);
  // Two variables join the founder.
  e.mnVariablesIn = 4;
  e.mVariablesIn(2) = 7;
  e.mVariablesIn(3) = 3;
  e.mCandidate(7) = e.mCandidate(3) = 0;
  const Array2D<double> L = e.CandidateLogOdds(model);
  ASSERT_GT(L(4, 1), 710);

  e.CalculateExternalProbs(model);
  e.mOutput.Commit();
  std::ostringstream expected;
  for (int v : {2, 4, 5, 6, 8}) {
    expected << v + 1 << '\t';
    for (int c = 0; c < kKK - kNH; ++c) expected << 1 / (1 + std::exp(-L(v, c))) << '\t';
    expected << '\n';
  }
  expected << '\n';
  const std::string text = ReadFile("mExternalProb.txt");
  EXPECT_EQ(text, expected.str());
  EXPECT_NE(text.find("\n5\t"), std::string::npos);
  EXPECT_EQ(e.mExternalProb(1, 0), 5);
  EXPECT_EQ(e.mExternalProb(1, 2), 1.0);
}

TEST(Scoring, ExternalProbabilitiesAfterTheScreeningMethod) {
  std::string text[2];
  for (int method : {1, 2}) {
    TempDir dir;
    Model model;
    model.InclusionMethod = method;
    auto evo = MakeScored(model, 30, true, false);
    EXPECT_EQ(evo->mAdjustedData.size() == 0, method != 1);
    evo->CalculateExternalProbs(model);
    evo->mOutput.Commit();
    text[method - 1] = ReadFile("mExternalProb.txt");
  }
  EXPECT_EQ(text[0], text[1]);
  EXPECT_EQ(std::count(text[1].begin(), text[1].end(), '\n'), kP - 2 + 1);
}

// The grouped factor updates (Dirichlet-process mixture, inverse-Wishart
// covariance, g-prior): group weights against dense marginal likelihoods,
// atom draws against their exact conditional, and the invariants of a call.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/sampler/sampler_fixture.h"
#include "tests/tempdir.h"

using namespace testing_kova;
using Base = Kova::FactorBase;

namespace {

struct State {
  Model model;
  std::unique_ptr<Kova> kova;
  int nH = 0, k = 0;
  Eigen::Index Kp = 0;
};

// A state whose loadings and variances have moved away from their start.
State Make(StateSetup setup = StateSetup()) {
  State s;
  s.kova = MakeSampler(s.model, setup);
  Kova& K = *s.kova;
  K.Initialise(s.model, 0);
  s.nH = s.model.NDesignVariables;
  s.k = s.model.NLatentFactors;
  s.Kp = K.mnResponses + s.k;
  K.ManageHelperVariables(true, s.k);
  for (int i = 0; i < 4; ++i) {
    K.SampleF(s.k, s.nH);
    K.SampleB(s.k, s.nH, 1, 0, 0, 0);
    K.SamplePsi();
    K.SampleZ(s.k, s.nH);
    K.SampleX(s.k, s.nH);
  }
  return s;
}

// A random symmetric positive-definite matrix.
Matrix RandomCovariance(Eigen::Index d) {
  Normal normal;
  Matrix B(d, d);
  for (Eigen::Index i = 0; i < d; ++i)
    for (Eigen::Index j = 0; j < d; ++j) B(i, j) = normal.Next();
  return B * B.transpose() / static_cast<double>(d) + 0.5 * Matrix::Identity(d, d);
}

double LogNormalDensity(const Eigen::VectorXd& y, const Eigen::VectorXd& mean, const Matrix& cov) {
  Eigen::LLT<Matrix> llt(cov);
  const Eigen::VectorXd r = llt.matrixL().solve(y - mean);
  const double logDet = 2 * llt.matrixLLT().diagonal().array().log().sum();
  return -0.5 * (r.squaredNorm() + logDet + y.size() * std::log(2 * M_PI));
}

// Sets the base distribution's parameters and returns its covariance.
Matrix SetBase(State& s, Base base, double g) {
  Kova& K = *s.kova;
  K.mCurrent.mG(0) = g;
  const Matrix A = K.mCurrent.mA.middleCols(s.nH, s.Kp);
  const Eigen::VectorXd invPsi = K.mCurrent.mPsi.cwiseInverse();
  switch (base) {
    case Base::Standard:
      return Matrix::Identity(s.Kp, s.Kp);
    case Base::Wishart:
      K.mCurrent.mT = RandomCovariance(s.Kp);
      return K.mCurrent.mT;
    case Base::GPrior: {
      const Matrix Q = A.transpose() * invPsi.asDiagonal() * A;
      return (g * Q).inverse();
    }
  }
  return Matrix();
}

// y_j without the design part: the data the non-design factors explain.
Eigen::VectorXd PartialData(const State& s, int j) {
  const Kova& K = *s.kova;
  return K.Residual().col(j) +
         K.mCurrent.mA.middleCols(s.nH, s.Kp) * K.mCurrent.mF.middleRows(s.nH, s.Kp).col(j);
}

struct BaseCase {
  const char* name;
  Base base;
  double g;
};
const BaseCase kBases[] = {{"standard", Base::Standard, 1},
                           {"inverse-Wishart", Base::Wishart, 1},
                           {"g-prior", Base::GPrior, 1},
                           {"g-prior, g = 2.5", Base::GPrior, 2.5}};

}  // namespace

TEST(GroupedFactors, WeightsAreMarginalLikelihoodRatios) {
  for (const auto& c : kBases) {
    SCOPED_TRACE(c.name);
    State s = Make();
    Kova& K = *s.kova;
    const Matrix C = SetBase(s, c.base, c.g);
    ASSERT_TRUE(K.PrepareGroupedFactors(s.k, s.nH, c.base));
    const Matrix A = K.mCurrent.mA.middleCols(s.nH, s.Kp);
    const Matrix Psi = K.mCurrent.mPsi.asDiagonal();
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(K.mnRows);
    const double alpha = 0.7;
    for (int j : {0, 5, s.kova->mnObservations - 1}) {
      const Eigen::VectorXd y = PartialData(s, j);
      const double base0 = LogNormalDensity(y, zero, Psi);
      const double expected =
          std::log(alpha) + LogNormalDensity(y, zero, A * C * A.transpose() + Psi) - base0;
      EXPECT_NEAR(K.LogNewGroupWeight(j, alpha), expected, 1e-8 * std::max(1.0, std::fabs(expected)));
      const Eigen::VectorXd lambda = RandomCovariance(s.Kp).col(0);
      const Matrix Q = A.transpose() * Psi.inverse() * A;
      const double quad = 0.5 * lambda.dot(Q * lambda);
      const double join = std::log(3.0) + LogNormalDensity(y, A * lambda, Psi) - base0;
      EXPECT_NEAR(K.LogJoinWeight(j, lambda, quad, 3), join, 1e-8 * std::max(1.0, std::fabs(join)));
    }
  }
}

TEST(GroupedFactors, ChoiceFollowsTheWeightsWithoutOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> logWeight;
  };
  const Case cases[] = {{"plain", {0.0, std::log(2.0), std::log(3.0)}},
                        {"huge", {1000.0, 1001.0, -inf}},
                        {"tiny", {-1000.0, -1001.0, -999.5}},
                        {"empty groups", {-inf, 0.0, -inf, 0.0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int count = static_cast<int>(c.logWeight.size());
    std::vector<double> p(count);
    double top = -inf, total = 0;
    for (double w : c.logWeight) top = std::max(top, w);
    for (int h = 0; h < count; ++h) total += p[h] = std::exp(c.logWeight[h] - top);
    // A grid of u values in (0, 1) gives every index its share exactly.
    const int N = 100000;
    std::vector<int> hits(count, 0);
    for (int i = 0; i < N; ++i) {
      std::vector<double> w = c.logWeight;
      ++hits[Kova::ChooseByLogWeight(w, count, (i + 0.5) / N)];
    }
    for (int h = 0; h < count; ++h) EXPECT_NEAR(double(hits[h]) / N, p[h] / total, 2.0 / N) << h;
  }
  std::vector<double> none = {-inf, -inf};
  EXPECT_EQ(Kova::ChooseByLogWeight(none, 2, 0.5), 0);
}

TEST(GroupedFactors, AtomHasItsExactConditionalWhateverItsMembersHeld) {
  for (const auto& c : kBases) {
    SCOPED_TRACE(c.name);
    State s = Make();
    Kova& K = *s.kova;
    const Matrix C = SetBase(s, c.base, c.g);
    // Group {0, 1, 2, last}; its members start from different factor values.
    // The last observation is held out: its data must not inform the atom.
    mdp& dp = K.mDP;
    const int last = K.mnObservations - 1;
    ASSERT_EQ(K.mWeights(last), 0);
    dp.init(K.mnObservations, 1, 0.5, 1, 1);
    dp.SwitchObservationToGroup(1, 0);
    dp.SwitchObservationToGroup(2, 0);
    dp.SwitchObservationToGroup(last, 0);
    const int atomGroup = dp.mGroupOf[0];
    const Matrix A = K.mCurrent.mA.middleCols(s.nH, s.Kp);
    const Eigen::VectorXd invPsi = K.mCurrent.mPsi.cwiseInverse();
    const Matrix Q = A.transpose() * invPsi.asDiagonal() * A;
    const Eigen::VectorXd b =
        A.transpose() * invPsi.asDiagonal() * (PartialData(s, 0) + PartialData(s, 1) + PartialData(s, 2));
    const Matrix V = (3 * Q + C.inverse()).inverse();
    const Eigen::VectorXd mean = V * b;
    // Observation 5 stays alone: with the mixture off every observation is
    // such a group, N(V1 b_5, V1) with V1 = (Q + base precision)^-1.
    const Matrix V1 = (Q + C.inverse()).inverse();
    const Eigen::VectorXd b5 = A.transpose() * invPsi.asDiagonal() * PartialData(s, 5);
    // A held-out observation alone is no atom: its column is left for the
    // predictive draw.
    const int heldAlone = last - 1;
    ASSERT_EQ(K.mWeights(heldAlone), 0);
    const Array2D<double> F0 = K.mCurrent.mF;

    const int N = 20000;
    GaussianCheck check(mean, V), single(V1 * b5, V1);
    for (int d = 0; d < N; ++d) {
      K.mCurrent.mF = F0;
      ASSERT_TRUE(K.PrepareGroupedFactors(s.k, s.nH, c.base));
      K.RedrawAtoms(dp);
      const Eigen::VectorXd f = K.mCurrent.mF.middleRows(s.nH, s.Kp).col(0);
      for (int j : dp.mGroups[atomGroup]) ASSERT_EQ(K.mCurrent.mF.middleRows(s.nH, s.Kp).col(j), f);
      check.Add(f);
      single.Add(K.mCurrent.mF.middleRows(s.nH, s.Kp).col(5));
      ASSERT_EQ(K.mCurrent.mF.col(heldAlone), F0.col(heldAlone));
    }
    check.Expect();
    single.Expect();
  }
}

// A held-out observation's factors come from their predictive given the
// state and its observed X values alone: its responses and its masked X
// values integrated out, so the weights are ratios of dense normal
// densities of those values, computed here without the update's algebra.
TEST(GroupedFactors, HeldOutFactorsComeFromThePredictiveOfTheKeptPartition) {
  for (const auto& c : kBases) {
    SCOPED_TRACE(c.name);
    State s = Make();
    Kova& K = *s.kova;
    const Matrix C = SetBase(s, c.base, c.g);
    ASSERT_TRUE(K.PrepareGroupedFactors(s.k, s.nH, c.base));
    const int n = K.mnObservations, q = K.mnResponses, p = K.mnRows - q;
    // Kept groups {0, 1, 2}, {3, 4} and singletons; the held-out ones alone.
    mdp& dp = K.mDP;
    const double alpha = 1.5;
    dp.init(n, alpha, 0.5, 1, 1);
    dp.mnHeldOut = K.mnExcluded;
    for (auto [j, g] : {std::pair{1, 0}, {2, 0}, {4, 3}}) dp.SwitchObservationToGroup(j, dp.mGroupOf[g]);
    K.RedrawAtoms(dp);
    const auto F = K.mCurrent.mF.middleRows(s.nH, s.Kp);
    const Array2D<double> F0 = K.mCurrent.mF;
    const Matrix A = K.mCurrent.mA.middleCols(s.nH, s.Kp);
    std::vector<int> held;
    for (int j = 0; j < n; ++j)
      if (K.mWeights(j) == 0) held.push_back(j);
    ASSERT_GE(held.size(), 2u);

    // Per held-out observation: its observed X rows, and over them the
    // weights and the fresh atom's posterior N(V b, V), V = (C^-1 + Q_j)^-1.
    struct Expected {
      std::vector<double> p;  // the new atom, then each group
      Eigen::VectorXd mean;
      Matrix V;
    };
    std::vector<Expected> expected;
    int withMasked = 0;
    for (const int j : held) {
      std::vector<int> rows;
      for (int r = 0; r < p; ++r)
        if (K.mXMask(r, j) == 0) rows.push_back(q + r);
      withMasked += static_cast<int>(rows.size()) < p;
      const Eigen::Index d = static_cast<Eigen::Index>(rows.size());
      Matrix Ao(d, s.Kp), Psi = Matrix::Zero(d, d);
      Eigen::VectorXd x(d);
      for (Eigen::Index e = 0; e < d; ++e) {
        const int i = rows[static_cast<std::size_t>(e)];
        Ao.row(e) = A.row(i);
        Psi(e, e) = K.mCurrent.mPsi(i);
        x(e) = K.mData(i, j) - K.mCurrent.mA.row(i).head(s.nH).dot(K.mCurrent.mF.col(j).head(s.nH));
      }
      const Eigen::VectorXd zero = Eigen::VectorXd::Zero(d);
      const double base0 = LogNormalDensity(x, zero, Psi);
      std::vector<double> logWeight = {std::log(alpha) +
                                       LogNormalDensity(x, zero, Ao * C * Ao.transpose() + Psi) - base0};
      for (int h = 0; h < dp.mnGroups; ++h) {
        const std::vector<int> members = dp.mGroups[h];
        logWeight.push_back(K.mWeights(members[0]) == 0
                                ? -std::numeric_limits<double>::infinity()
                                : std::log(static_cast<double>(members.size())) +
                                      LogNormalDensity(x, Ao * F.col(members[0]), Psi) - base0);
      }
      const double top = *std::max_element(logWeight.begin(), logWeight.end());
      double total = 0;
      for (double& w : logWeight) total += w = std::exp(w - top);
      for (double& w : logWeight) w /= total;
      const Matrix V = (C.inverse() + Ao.transpose() * Psi.inverse() * Ao).inverse();
      expected.push_back({logWeight, V * Ao.transpose() * Psi.inverse() * x, V});
    }
    ASSERT_GE(withMasked, 1) << "no held-out observation has a masked X value";

    const int N = 40000;
    std::vector<std::vector<int>> hits(held.size(), std::vector<int>(dp.mnGroups + 1, 0));
    std::vector<GaussianCheck> fresh;
    for (const Expected& e : expected) fresh.emplace_back(e.mean, e.V);
    for (int d = 0; d < N; ++d) {
      K.PredictHeldOut(s.k, s.nH, true, c.base);
      for (std::size_t t = 0; t < held.size(); ++t) {
        const Eigen::VectorXd f = F.col(held[t]);
        int found = 0;
        for (int h = 0; h < dp.mnGroups && found == 0; ++h)
          if (K.mWeights(dp.mGroups[h][0]) != 0 && F.col(dp.mGroups[h][0]) == f) found = h + 1;
        if (found == 0) fresh[t].Add(f);
        ++hits[t][found];
      }
    }
    // Kept columns never move.
    for (int j = 0; j < n; ++j)
      if (K.mWeights(j) != 0) {
        ASSERT_EQ(K.mCurrent.mF.col(j), F0.col(j));
      }
    for (std::size_t t = 0; t < held.size(); ++t) {
      SCOPED_TRACE("held-out observation " + std::to_string(held[t]));
      for (int h = 0; h <= dp.mnGroups; ++h) {
        // Five standard deviations, and three draws besides: a choice of
        // tiny probability drawn once is already many standard deviations
        // out (a count of mean 0.01 reaches 1 one time in a hundred, but
        // passes 3 less than once in a million).
        const double pr = expected[t].p[static_cast<std::size_t>(h)];
        EXPECT_NEAR(hits[t][h] / double(N), pr, 5 * std::sqrt(pr * (1 - pr) / N) + 3.0 / N)
            << "choice " << h;
      }
      if (hits[t][0] > 100) fresh[t].Expect();
    }
  }
}

TEST(GroupedFactors, MixtureOffDrawsEachObservationFromItsPosterior) {
  struct Case {
    const char* name;
    bool gPrior;
  };
  for (const Case c : {Case{"standard", false}, Case{"g-prior", true}}) {
    SCOPED_TRACE(c.name);
    State s = Make();
    Kova& K = *s.kova;
    const int j = 3;
    const Matrix A = K.mCurrent.mA.middleCols(s.nH, s.Kp);
    const Eigen::VectorXd invPsi = K.mCurrent.mPsi.cwiseInverse();
    const Matrix Q = A.transpose() * invPsi.asDiagonal() * A;
    const Eigen::VectorXd b = A.transpose() * invPsi.asDiagonal() * PartialData(s, j);
    // g is 1: Q^-1 b / (1 + g) and Q^-1 / (1 + g); standard: (I + Q)^-1.
    const Matrix V = c.gPrior ? Matrix(Q.inverse() / 2) : Matrix((Q + Matrix::Identity(s.Kp, s.Kp)).inverse());
    const Eigen::VectorXd mean = V * b;
    const int N = 20000;
    GaussianCheck check(mean, V);
    for (int d = 0; d < N; ++d) {
      if (c.gPrior)
        K.SampleFG(s.k, s.nH, &K.mDP, 0);
      else
        K.SampleF(s.k, s.nH, &K.mDP, 0, d, 0);
      ASSERT_EQ(K.mDP.mnGroups, K.mnObservations);
      const Eigen::VectorXd f = K.mCurrent.mF.middleRows(s.nH, s.Kp).col(j);
      check.Add(f);
    }
    EXPECT_EQ(K.mCurrent.mG(0), 1);
    check.Expect();
    EXPECT_LT(ResidualError(K, true), 1e-9);
  }
}

TEST(GroupedFactors, EveryCallKeepsAtomsResidualAndPartitionConsistent) {
  struct Case {
    const char* name;
    int iw, gp;
  };
  for (const Case c : {Case{"mixture", 0, 0}, Case{"mixture, inverse-Wishart", 1, 0},
                       Case{"mixture, g-prior", 0, 1}}) {
    SCOPED_TRACE(c.name);
    State s = Make();
    Kova& K = *s.kova;
    if (c.iw) {
      s.model.InverseWishart = 1;
      s.model.InverseWishartt0 = 3;
      K.Initialise(s.model, 0);
      K.ManageHelperVariables(true, s.k);
      K.SampleX(s.k, s.nH);  // the masked X values are drawn again after a restart
    }
    const double alpha0 = K.mDP.mConcentration;
    bool alphaMoved = false;
    for (int sweep = 0; sweep < 20; ++sweep) {
      if (c.gp)
        K.SampleFG(s.k, s.nH, &K.mDP, 1);
      else
        K.SampleF(s.k, s.nH, &K.mDP, c.iw, sweep, 1);
      alphaMoved |= K.mDP.mConcentration != alpha0;
      const mdp& dp = K.mDP;
      const auto F = K.mCurrent.mF.middleRows(s.nH, s.Kp);
      std::vector<int> seen(K.mnObservations, 0);
      for (int h = 0; h < dp.mnGroups; ++h) {
        ASSERT_FALSE(dp.mGroups[h].empty());
        for (int j : dp.mGroups[h]) {
          ++seen[j];
          ASSERT_EQ(dp.mGroupOf[j], h);
          ASSERT_EQ(F.col(j), F.col(dp.mGroups[h][0]));
        }
      }
      for (int j = 0; j < K.mnObservations; ++j) ASSERT_EQ(seen[j], 1);
      ASSERT_LT(ResidualError(K, true), 1e-9);
      if (c.iw) {
        ASSERT_TRUE(K.mCurrent.mT.allFinite());
        Eigen::LLT<Matrix> llt(Matrix(K.mCurrent.mT));
        ASSERT_EQ(llt.info(), Eigen::Success);
      }
      K.SampleB(s.k, s.nH, 1, 0, c.iw, c.gp);
      K.SamplePsi();
      K.SampleZ(s.k, s.nH);
      K.SampleX(s.k, s.nH);
    }
    EXPECT_TRUE(alphaMoved);
    EXPECT_LT(K.mDP.mnGroups, K.mnObservations);
  }
}

TEST(GroupedFactors, FailedCovarianceDrawIsReportedAndTheSweepGoesOn) {
  TempDir dir;
  State s = Make();
  Kova& K = *s.kova;
  s.model.InverseWishart = 1;
  K.Initialise(s.model, 0);
  K.ManageHelperVariables(true, s.k);
  K.SampleX(s.k, s.nH);
  // Far from positive definite, whatever the atoms add to it.
  K.mPrior.mIWScale = -1e9 * Matrix::Identity(s.Kp, s.Kp);
  const Array2D<double> T = K.mCurrent.mT;
  testing::internal::CaptureStdout();
  K.SampleF(s.k, s.nH, &K.mDP, 1, 1, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Sample F::something wrong with IW\n");
  EXPECT_EQ((T - K.mCurrent.mT).cwiseAbs().maxCoeff(), 0);
  for (const char* f : {"A0.txt", "F0.txt", "Psi0.txt", "Tau0.txt", "Pib.txt", "PostPib.txt",
                        "X.txt", "T0.txt"})
    EXPECT_TRUE(std::filesystem::exists(std::string("covariance-failure/") + f)) << f;
  EXPECT_LT(ResidualError(K, true), 1e-9);
}

TEST(GroupedFactors, NothingToDrawLeavesEverythingAlone) {
  StateSetup setup;
  setup.nB = setup.nC = setup.nS = setup.nT = 0;
  setup.k = 0;
  State s = Make(setup);
  Kova& K = *s.kova;
  K.mCurrent.mG(0) = 3;
  const double alpha = K.mDP.mConcentration;
  const Array2D<double> F = K.mCurrent.mF;
  K.SampleF(0, s.nH, &K.mDP, 0, 1, 1);
  K.SampleFG(0, s.nH, &K.mDP, 1);
  EXPECT_EQ(K.mDP.mConcentration, alpha);
  EXPECT_EQ(K.mCurrent.mG(0), 3);
  EXPECT_EQ((F - K.mCurrent.mF).cwiseAbs().maxCoeff(), 0);
}

TEST(GroupedFactors, EveryCachedAtomTermIsExactAfterEveryStep) {
  // At this size groups empty, and the partition renumbers its last group
  // into the gap, several times a pass.
  StateSetup setup;
  setup.n = 60;
  State s = Make(setup);
  Kova& K = *s.kova;
  int emptied = 0;
  double worst = 0;
  for (int sweep = 0; sweep < 200; ++sweep) {
    // The checked pass runs on a copy; the chain itself moves on by SampleF.
    mdp dp = K.mDP;
    const Array2D<double> F0 = K.mCurrent.mF;
    ASSERT_TRUE(K.PrepareGroupedFactors(s.k, s.nH, Base::Standard));
    for (int j = 0; j < K.mnObservations; ++j) {
      const int G = dp.mnGroups;
      K.AssignObservation(dp, j);
      emptied += dp.mnGroups < G;
      worst = std::max(worst, K.LargestAtomCacheError(dp));
    }
    K.mCurrent.mF = F0;
    K.SampleF(s.k, s.nH, &K.mDP, 0, sweep, 1);
  }
  EXPECT_GT(emptied, 200);
  EXPECT_LT(worst, 1e-12);
}

// The sparse loadings update against its closed form.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/sampler/sampler_fixture.h"
#include "util/stat.h"

using namespace testing_kova;

namespace {

struct State {
  Model model;
  std::unique_ptr<Kova> kova;
  int nH, q, k, K;
};

// `priors` adjusts the model's prior settings before the sampler reads them.
State Make(StateSetup setup, const std::function<void(Model&)>& priors = {}) {
  State s;
  s.kova = MakeSampler(s.model, setup);
  if (priors) priors(s.model);
  s.kova->Initialise(s.model, 0);
  s.nH = s.model.NDesignVariables;
  s.q = s.kova->mnResponses;
  s.k = s.model.NLatentFactors;
  s.K = s.nH + s.q + s.k;
  return s;
}

// The current draw, so that the update can be repeated from the same state:
// repetitions are then independent draws of one conditional.
struct Snapshot {
  explicit Snapshot(const Kova& k) : current(k.mCurrent) {}
  void Restore(Kova& k) const { k.mCurrent = current; }
  KovaResult current;
};

// Mean, variance and standardised fourth moment of a distribution.
struct Dist {
  double mean, var, kurt;
};

// Beta(a, b)
Dist Beta(double a, double b) {
  const double s = a + b;
  return {a / s, a * b / (s * s * (s + 1)),
          3 + 6 * ((a - b) * (a - b) * (s + 1) - a * b * (s + 2)) / (a * b * (s + 2) * (s + 3))};
}

// Gamma with the given shape and rate
Dist GammaRate(double shape, double rate) {
  return {shape / rate, shape / (rate * rate), 3 + 6 / shape};
}

// log N(x; 0, var)
double LogNormalDensity(double x, double var) {
  return -0.5 * (std::log(2 * M_PI * var) + x * x / var);
}

// Draws that each come from their own exact distribution (the conditional
// changes with the loadings drawn in the same update). Standardised, they
// have mean 0 and mean square 1 whatever the distributions, with standard
// errors 1/sqrt(D) and sqrt(sum(kurt_d - 1)) / D. Independent sets of draws
// pool by +=: the mean square's right tail is heavy for a few thousand
// draws, so it is checked on the pooled set.
class StandardisedDraws {
 public:
  void Add(double x, const Dist& d) {
    const double z = (x - d.mean) / std::sqrt(d.var);
    mZ += z;
    mZ2 += z * z;
    mKurt += d.kurt - 1;
    ++mN;
  }
  StandardisedDraws& operator+=(const StandardisedDraws& o) {
    mZ += o.mZ;
    mZ2 += o.mZ2;
    mKurt += o.mKurt;
    mN += o.mN;
    return *this;
  }
  void ExpectMean(const std::string& what) const {
    ASSERT_GT(mN, 1) << what;
    const double n = static_cast<double>(mN);
    EXPECT_NEAR(mZ / n, 0, 5 / std::sqrt(n)) << what << ": mean";
  }
  void ExpectVariance(const std::string& what) const {
    ASSERT_GT(mN, 1) << what;
    const double n = static_cast<double>(mN);
    EXPECT_NEAR(mZ2 / n, 1, 5 * std::sqrt(mKurt) / n) << what << ": variance";
  }

 private:
  double mZ = 0, mZ2 = 0, mKurt = 0;
  long mN = 0;
};

}  // namespace

TEST(SampleBij, FreeLoadingFollowsItsPosteriorOdds) {
  StateSetup setup;
  setup.withPib2 = 0;
  State s = Make(setup);
  Kova& K = *s.kova;
  const int l = s.nH + s.q + 1;  // second latent factor
  const int i = s.q + 5;         // an X row left of nothing: free under shape 2
  ASSERT_EQ(K.GetBMask(i, l, s.nH, 0), 2);
  struct Case {
    double b, v, t, rho;
  };
  const Case cases[] = {{0.3, 0.05, 0.8, 0.3}, {0.05, 0.2, 1.5, 0.5}, {-0.4, 0.1, 0.5, 0.1}};
  for (const auto& c : cases) {
    K.SetRowConditional(i, c.b, c.v);
    K.mCurrent.mTau(l) = c.t;
    K.mCurrent.mPib(l) = c.rho;
    const double O = c.rho / (1 - c.rho);
    const double BF =
        std::sqrt(c.v / (c.t + c.v)) * std::exp(c.b * c.b * c.t / (2 * c.v * (c.t + c.v)));
    const double R = O * BF, P = R / (1 + R);
    const int N = 40000;
    std::vector<double> included;
    for (int d = 0; d < N; ++d) {
      double odds, prob;
      K.SampleBij(i, l, 0, s.nH, O, odds, 0, prob, 0, 0, 0, 0, 0, 0);
      ASSERT_NEAR(odds, R, 1e-12 * R);
      ASSERT_NEAR(prob, P, 1e-12);
      if (K.mCurrent.mA(i, l) != 0) included.push_back(K.mCurrent.mA(i, l));
    }
    EXPECT_NEAR(double(included.size()) / N, P, 5 * std::sqrt(P * (1 - P) / N));
    EXPECT_DOUBLE_EQ(K.mCurrent.mPostPib(i, l), P);
    ExpectMoments(MomentsOf(included), c.t * c.b / (c.t + c.v), c.t * c.v / (c.t + c.v));
  }
}

TEST(SampleBij, OddsAreClampedAndTheLoadingsOwnPiIsIntegratedOut) {
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  const int l = s.nH + s.q + 1, i = s.q + 5;
  K.SetRowConditional(i, 5, 1e-6);
  K.mCurrent.mTau(l) = 1;
  double odds, prob;
  // A huge b^2 t / v overflows the Bayes factor: the odds are capped.
  K.mCurrent.mPib(l) = 0.5;
  K.mCurrent.mPib2(i, l) = 0.5;
  K.SampleBij(i, l, 0, s.nH, 1, odds, 0, prob, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(odds, 1e9);
  EXPECT_NEAR(prob, 1, 1e-8);
  // With a pi per loading, the prior odds are rho E[pi] / (1 - rho E[pi])
  // whatever the loading's own pi holds, 0 included: it is drawn afresh
  // given the new loading.
  const double b = 0.3, v = 0.04, t = 1, rho = 0.2, E = K.mPrior.mPiMean;
  ASSERT_GT(E, 0);
  const double BF = std::sqrt(v / (t + v)) * std::exp(b * b * t / (2 * v * (t + v)));
  K.mCurrent.mPib(l) = rho;
  for (const double pi : {0.0, 0.9}) {
    SCOPED_TRACE("pi " + std::to_string(pi));
    K.mCurrent.mPib2(i, l) = pi;
    K.SetRowConditional(i, b, v);
    K.SampleBij(i, l, 0, s.nH, 1e6, odds, 0, prob, 0, 1, 0, 0, 0, 0);
    EXPECT_NEAR(odds, rho * E / (1 - rho * E) * BF, 1e-12 * odds);
  }
  // Prior odds of 0 give the odds floor whatever the Bayes factor, even one
  // that overflows: the loading stays out.
  struct Case {
    const char* name;
    double b;
    int withPib2;
  };
  for (const Case& c : {Case{"rho 0, a pi per loading", 0, 1},
                        Case{"rho 0, a pi per loading, overflowing Bayes factor", 5, 1},
                        Case{"rho 0, overflowing Bayes factor", 5, 0}}) {
    SCOPED_TRACE(c.name);
    K.mCurrent.mPib(l) = 0;
    K.mCurrent.mPib2(i, l) = 0.5;
    K.SetRowConditional(i, c.b, 1e-6);
    K.SampleBij(i, l, 0, s.nH, 0.0, odds, 0, prob, 0, c.withPib2, 0, 0, 0, 0);
    EXPECT_EQ(odds, 1e-9);
    EXPECT_NEAR(prob, 0, 1e-8);
    EXPECT_EQ(K.mCurrent.mA(i, l), 0);
    if (c.withPib2) {
      EXPECT_EQ(K.mCurrent.mPib2(i, l), 0);
    }
  }
}

TEST(SampleBij, FixedDiagonalSignRules) {
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  const int t = 1, l = s.nH + s.q + t, i = s.q + t;
  ASSERT_EQ(K.GetBMask(i, l, s.nH, 0), 1);
  const double b = -0.2, v = 0.09, tau = 1;
  K.SetRowConditional(i, b, v);
  K.mCurrent.mTau(l) = tau;
  const double mean = tau * b / (tau + v), sd = std::sqrt(tau * v / (tau + v));
  struct Case {
    const char* name;
    int iw, gp, last, newFactor;
  };
  const Case cases[] = {{"positive", 0, 0, 0, 0},       {"positive, last without flag", 0, 0, 1, 0},
                        {"inverse-Wishart", 1, 0, 0, 0}, {"g-prior", 0, 1, 0, 0},
                        {"new factor, free sign", 0, 0, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    K.SetBMasks(2, c.newFactor);
    const int N = 20000;
    int negative = 0;
    for (int d = 0; d < N; ++d) {
      double odds, prob;
      K.SampleBij(i, l, 0, s.nH, 1, odds, 0, prob, 0, 1, c.last, 0, c.iw, c.gp);
      const double a = K.mCurrent.mA(i, l);
      ASSERT_EQ(prob, 1);
      ASSERT_EQ(K.mCurrent.mPib2(i, l), 1);
      if (c.iw || c.gp) { ASSERT_EQ(a, 1); }
      if (a < 0) ++negative;
    }
    if (c.newFactor) {
      const double P = util::normcdf(-mean / sd);
      EXPECT_NEAR(double(negative) / N, P, 5 * std::sqrt(P * (1 - P) / N));
    } else {
      EXPECT_EQ(negative, 0);
    }
  }
}

TEST(SampleBij, StructuralZerosAndFrozenRows) {
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  // X row 0 is structurally zero on the second latent factor.
  const int i = s.q, l = s.nH + s.q + 1;
  ASSERT_EQ(K.GetBMask(i, l, s.nH, 0), 0);
  K.mCurrent.mA(i, l) = 0.3;
  double odds, prob;
  K.SampleBij(i, l, 0, s.nH, 1, odds, 0, prob, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(K.mCurrent.mA(i, l), 0);
  EXPECT_EQ(prob, 0);
  EXPECT_EQ(K.mCurrent.mPib2(i, l), 0);
  // In a screening sweep response rows are frozen: nothing changes.
  K.mCurrent.mA(0, l) = 0.42;
  K.mCurrent.mPostPib(0, l) = 0.6;
  K.SampleBij(0, l, 0, s.nH, 1, odds, 0, prob, 0, 1, 0, 1, 0, 0);
  EXPECT_EQ(K.mCurrent.mA(0, l), 0.42);
  EXPECT_EQ(prob, 0.6);
  EXPECT_EQ(odds, 1e9);
}

// The pass takes its rows in blocks: a row's intercept, the first loading
// drawn in its row, follows its exact conditional given the state the pass
// started from, in the first, a middle and the last block alike.
TEST(SampleB, EveryBlockOfRowsDrawsFromItsConditional) {
  StateSetup setup;
  setup.p = 150;
  State s = Make(setup);
  Kova& K = *s.kova;
  K.ManageHelperVariables(true, s.k);
  const KovaResult start = K.mCurrent;
  const Array2D<double> R = K.Residual();
  const int rows[] = {s.q + 3, s.q + 70, K.mnRows - 1};
  std::vector<double> draws[3];
  for (int d = 0; d < 4000; ++d) {
    K.mCurrent = start;
    K.SampleB(s.k, s.nH, s.model.PriorPiStandard, 0, 0, 0);
    for (int r = 0; r < 3; ++r) draws[r].push_back(K.mCurrent.mA(rows[r], 0));
  }
  double S = 0;
  for (int j = 0; j < K.mnObservations; ++j)
    if (K.mWeights(j) != 0) S += start.mF(0, j) * start.mF(0, j);
  for (int r = 0; r < 3; ++r) {
    const int i = rows[r];
    SCOPED_TRACE(i);
    double C = 0;  // sum over kept observations of r_ij f_0j
    for (int j = 0; j < K.mnObservations; ++j)
      if (K.mWeights(j) != 0) C += R(i, j) * start.mF(0, j);
    // a_i0 ~ N(mu + t (b - mu) / (t + v), t v / (t + v)), b = a + C / S, v = psi / S
    const double b = start.mA(i, 0) + C / S, v = start.mPsi(i) / S;
    const double mu = K.mPrior.GetPriorMean(i), t = K.mPrior.GetPriorVar(i);
    ExpectMoments(MomentsOf(draws[r]), mu + t * (b - mu) / (t + v), t * v / (t + v));
  }
}

TEST(SampleB, ForcedInclusionKeepsOneLoadingAndOneNetChange) {
  StateSetup setup;
  setup.shape = 0;  // no diagonal: a column can lose every loading
  setup.withPib2 = 0;
  // One block of rows, and three, whose tallies the pass reduces: the tie
  // still goes to the first row of the first block.
  for (const int p : {12, 150}) {
    for (double previous : {0.0, 0.7}) {
      SCOPED_TRACE(previous);
      SCOPED_TRACE(p);
      setup.p = p;
      State s = Make(setup);
      Kova& K = *s.kova;
      const int l = s.nH + s.q + 1;
      K.ManageHelperVariables(true, s.k);
      K.mCurrent.mA.col(l).setZero();
      K.mCurrent.mA(0, l) = previous;  // the forced row may have held a loading
      K.SampleX(s.k, s.nH);
      ResyncData(K, true);
      K.mCurrent.mPib(l) = 0;  // prior odds 0: every free loading at the odds floor
      K.SampleB(s.k, s.nH, 0, 0, 0, 0);
      int nonZero = 0;
      for (int i = 0; i < K.mnRows; ++i) nonZero += K.mCurrent.mA(i, l) != 0;
      EXPECT_EQ(nonZero, 1);
      EXPECT_NE(K.mCurrent.mA(0, l), 0);  // ties go to the first free row
      EXPECT_LT(ResidualError(K, true), 1e-9);
    }
  }
}

TEST(SampleB, AllZeroFactorRowEmptiesItsColumn) {
  State s = Make(StateSetup());
  Kova& K = *s.kova;
  const int l = s.nH + s.q + 1;
  K.ManageHelperVariables(true, s.k);
  K.SampleX(s.k, s.nH);
  K.mCurrent.mF.row(l).setZero();
  ResyncData(K, true);
  K.SampleB(s.k, s.nH, 1, 0, 0, 0);
  EXPECT_EQ(K.mCurrent.mA.col(l).cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(K.mCurrent.mTau(l), 0);
  EXPECT_EQ(K.mCurrent.mPib(l), 0);
  EXPECT_EQ(K.mCurrent.mPostPib.col(l).cwiseAbs().maxCoeff(), 0);
  EXPECT_EQ(K.mCurrent.mPib2.col(l).cwiseAbs().maxCoeff(), 0);
  EXPECT_LT(ResidualError(K, true), 1e-9);
  // The intercept column keeps its ones when its row is emptied.
  K.mCurrent.mF.row(0).setZero();
  ResyncData(K, true);
  K.SampleB(s.k, s.nH, 1, 0, 0, 0);
  EXPECT_EQ(K.mCurrent.mPostPib.col(0).minCoeff(), 1);
  EXPECT_LT(ResidualError(K, true), 1e-9);
}

TEST(SampleB, ColumnHyperparametersAndSparsity) {
  // Column l's hyperparameters given the loadings just drawn in it:
  //   rho_l ~ Beta(a_rho + N_in, b_rho + m - z_l - N_in), where z_l loadings
  //     are structural zeros and N_in counts the non-zero loadings (the
  //     non-zero per-loading pi under PriorPiStandard);
  //   1/tau_l ~ Gamma(a + N/2, b + Q/2) over the slab loadings, with the
  //     (a, b) of the column's block; the g-prior's loading fixed at 1 is
  //     not one of them, and under the inverse-Wishart prior the factor
  //     covariance carries the scale, so tau is left alone.
  struct Case {
    const char* name;
    int withPib2, gPrior, inverseWishart;
  };
  const Case cases[] = {{"column rho, slab tau", 0, 0, 0},
                        {"per-loading pi, g-prior", 1, 1, 0},
                        {"per-loading pi, inverse-Wishart", 1, 0, 1}};
  // Distinct tau priors per block, so that a column read against another
  // block's prior shows.
  struct TauPrior {
    double a, b;
  };
  const TauPrior binary{3, 0.5}, categorical{4, 2}, survival{6, 1.5}, continuous{8, 3},
      latent{5, 1};
  const double rhoN = 40, rhoMean = 0.1;
  StateSetup setup;
  setup.k = 6;  // later latent columns carry more structural zeros
  setup.p = 9;
  // 60 comparisons at 5 standard errors: a false alarm in well under 1 in
  // 1000 runs.
  const int D = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup.withPib2 = c.withPib2;
    State s = Make(setup, [&](Model& m) {
      m.PriorRhoN = rhoN;
      m.PriorRhoMean = rhoMean;
      m.PriorTauResponseBinarya = binary.a;
      m.PriorTauResponseBinaryb = binary.b;
      m.PriorTauResponseCategoricala = categorical.a;
      m.PriorTauResponseCategoricalb = categorical.b;
      m.PriorTauResponseSurvivala = survival.a;
      m.PriorTauResponseSurvivalb = survival.b;
      m.PriorTauResponseContinuousa = continuous.a;
      m.PriorTauResponseContinuousb = continuous.b;
      m.PriorTauLatenta = latent.a;
      m.PriorTauLatentb = latent.b;
    });
    Kova& K = *s.kova;
    const int m = K.mnRows;
    ASSERT_EQ(s.nH, 1);  // every other column is a response or latent one
    K.ManageHelperVariables(true, s.k);
    K.SampleF(s.k, s.nH);  // response-factor rows start at 0 and would empty their columns
    const Snapshot start(K);

    std::vector<int> zeros(s.K, 0), fixedRow(s.K, -1);
    std::vector<TauPrior> tauPrior(s.K);
    for (int l = 1; l < s.K; ++l) {
      for (int i = 0; i < m; ++i) {
        const int mask = K.GetBMask(i, l, s.nH, 0);
        if (mask == 0) ++zeros[l];
        if (mask == 1) fixedRow[l] = i;
      }
      const int d = l - s.nH;  // response row d, or latent factor d - q
      const int survivalStart = s.q - setup.nS - setup.nT;
      tauPrior[l] = d < setup.nB         ? binary
                    : d < survivalStart  ? categorical
                    : d < s.q - setup.nT ? survival
                    : d < s.q            ? continuous
                                         : latent;
    }
    ASSERT_EQ(zeros[s.K - 1], s.k - 1);  // X rows before the last anchor

    std::vector<StandardisedDraws> rho(s.K), precision(s.K);
    for (int draw = 0; draw < D; ++draw) {
      start.Restore(K);
      K.SampleB(s.k, s.nH, c.withPib2, 0, c.inverseWishart, c.gPrior);
      const KovaResult& r = K.mCurrent;
      // (non-zero loadings - rows) / (rows x factor columns)
      const double nonZero = static_cast<double>((r.mA.array() != 0).count());
      ASSERT_DOUBLE_EQ(K.mSparsity, (nonZero - m) / (double(m) * s.K));
      ASSERT_EQ(r.mPib(0), 1);
      ASSERT_EQ(r.mTau(0), 0);
      for (int l = 1; l < s.K; ++l) {
        const long in =
            c.withPib2 ? (r.mPib2.col(l).array() != 0).count() : (r.mA.col(l).array() != 0).count();
        rho[l].Add(r.mPib(l), Beta(rhoN * rhoMean + in, rhoN * (1 - rhoMean) + m - zeros[l] - in));
        if (c.inverseWishart) {
          ASSERT_EQ(r.mTau(l), start.current.mTau(l));
          continue;
        }
        if (c.gPrior) { ASSERT_EQ(r.mA(fixedRow[l], l), 1); }
        double N = 0, Q = 0;
        for (int i = 0; i < m; ++i) {
          const double a = r.mA(i, l);
          if (a == 0 || (c.gPrior && i == fixedRow[l])) continue;
          ++N;
          Q += a * a;
        }
        precision[l].Add(1 / r.mTau(l), GammaRate(tauPrior[l].a + N / 2, tauPrior[l].b + Q / 2));
      }
    }
    StandardisedDraws allRho, allPrecision;
    for (int l = 1; l < s.K; ++l) {
      rho[l].ExpectMean("rho of column " + std::to_string(l));
      allRho += rho[l];
      if (c.inverseWishart) continue;
      precision[l].ExpectMean("1/tau of column " + std::to_string(l));
      allPrecision += precision[l];
    }
    allRho.ExpectVariance("rho");
    if (!c.inverseWishart) allPrecision.ExpectVariance("1/tau");
  }
}

TEST(SampleB, FreeLoadingsFollowTheColumnRhoOdds) {
  // Without per-loading pi a free loading is in the slab with probability
  // O BF / (1 + O BF): prior odds O = rho / (1 - rho), and BF the ratio of
  // the marginal likelihoods N(b; 0, t + v) / N(b; 0, v) of its least-squares
  // estimate b = f'y / f'f, v = psi / f'f, where y is the row's data less
  // every other column's part and t the slab variance before the update.
  StateSetup setup;
  setup.withPib2 = 0;
  setup.xMask = false;  // the data are the modelled data, all observations kept
  setup.heldOut = 0;
  State s = Make(setup);
  Kova& K = *s.kova;
  const int m = K.mnRows;
  K.ManageHelperVariables(true, s.k);
  K.SampleF(s.k, s.nH);
  const Snapshot start(K);
  // The last column is drawn last: the other columns are final by then.
  const int l = s.K - 1;
  const double t = K.mCurrent.mTau(l);
  const Array1D<double> f = K.mCurrent.mF.row(l).transpose();
  const double ff = f.squaredNorm();
  const Array2D<double> Y = ModelledData(K, false);
  const int D = 3000;
  for (double rho : {0.3, 0.8}) {
    SCOPED_TRACE(rho);
    const double O = rho / (1 - rho);
    double excess = 0, var = 0;
    long nFree = 0;
    for (int draw = 0; draw < D; ++draw) {
      start.Restore(K);
      K.mCurrent.mPib(l) = rho;
      K.SampleB(s.k, s.nH, 0, 0, 0, 0);
      const Array2D<double> others =
          Y - K.mCurrent.mA * K.mCurrent.mF + K.mCurrent.mA.col(l) * f.transpose();
      for (int i = 0; i < m; ++i) {
        if (K.GetBMask(i, l, s.nH, 0) != 2) continue;
        const double b = others.row(i).dot(f.transpose()) / ff;
        const double v = K.mCurrent.mPsi(i) / ff;
        const double logOdds = std::log(O) + LogNormalDensity(b, t + v) - LogNormalDensity(b, v);
        const double P = 1 / (1 + std::exp(-logOdds));
        excess += (K.mCurrent.mA(i, l) != 0) - P;
        var += P * (1 - P);
        ++nFree;
      }
    }
    ASSERT_GT(nFree, 0);
    // Inclusions less their probabilities, in standard errors.
    EXPECT_NEAR(excess / std::sqrt(var), 0, 5);
  }
}

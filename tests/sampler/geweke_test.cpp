// "Getting it right": alternate a draw of the data from the model with a
// sweep of the sampler's updates. If every conditional is exact, the
// parameters' marginals stay at their prior; a wrong conditional that is
// still self-consistent shows up as a drift of these marginals. The first
// test sweeps the factor, covariance, concentration and variance updates
// with the loadings held fixed; the second adds the loadings with their
// inclusion probabilities and slab variances, the latent survival times,
// held-out observations and the g-prior's fixed loadings. Only quantities
// with finite variance are compared (probabilities of fixed intervals and
// means of light-tailed draws): the factors and covariance under the
// inverse-Wishart prior have heavy tails, and a mean of their squares has
// no reliable standard error.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/sampler/sampler_fixture.h"
#include "util/stat.h"

using namespace testing_kova;

namespace {

// Kept draws per test. Under the sanitizers they are halved: there the tests
// look for memory faults in the updates, which a shorter run meets as well,
// and the optimised build checks the laws with the full count (the
// tolerances come from the draws themselves, so they hold for either).
#ifdef KOVA_SANITIZED
constexpr int kKeptDraws = 20000;
#else
constexpr int kKeptDraws = 40000;
#endif

// E[G] of a Chinese restaurant process over n observations with a
// Gamma(a, rate b) concentration, by quadrature over alpha.
double ExpectedGroups(int n, double a, double b) {
  double num = 0, den = 0;
  const double h = 1e-3;
  for (double alpha = h / 2; alpha < 60; alpha += h) {
    const double w = std::pow(alpha, a - 1) * std::exp(-b * alpha);
    double g = 0;
    for (int i = 0; i < n; ++i) g += alpha / (alpha + i);
    num += w * g;
    den += w;
  }
  return num / den;
}

// P(|T| <= c) for Student's t with nu degrees of freedom, by Simpson's rule
// on the density.
double StudentWithin(double c, double nu) {
  const int m = 2000;
  const double h = c / m;
  const double logC =
      std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5 * std::log(nu * M_PI);
  auto density = [&](double t) { return std::exp(logC - (nu + 1) / 2 * std::log1p(t * t / nu)); };
  double sum = density(0) + density(c);
  for (int i = 1; i < m; ++i) sum += (i % 2 ? 4 : 2) * density(i * h);
  return 2 * sum * h / 3;
}

// P(X <= c) for X ~ inverse-gamma(shape, scale) with a whole shape:
// P(Gamma(shape, 1) >= scale / c), a Poisson tail.
double InverseGammaBelow(double c, int shape, double scale) {
  const double y = scale / c;
  double term = std::exp(-y), sum = 0;
  for (int i = 0; i < shape; ++i) {
    sum += term;
    term *= y / (i + 1);
  }
  return sum;
}

// P(|a| <= x) of a slab loading whose 1/tau ~ Gamma(a, rate b): sqrt(b / a)
// times a Student t with 2 a degrees of freedom (a diagonal held positive is
// the absolute value of one).
double SlabWithin(double x, double a, double b) {
  return StudentWithin(x / std::sqrt(b / a), 2 * a);
}

// P(tau <= its prior mean) for 1/tau ~ Gamma(a, rate b), a a whole number.
double TauBelowMean(double a, double b) {
  return InverseGammaBelow(b / (a - 1), static_cast<int>(a), b);
}

// 55 comparisons per run of the two tests at 5 batch-means standard errors
// (a t with 99 degrees of freedom, P(|t| > 5) = 2.5e-6): a false alarm
// about once in 7,000 runs.
void ExpectAtPrior(const std::vector<double>& x, double exact, const std::string& what) {
  ExpectChainMean(x, exact, what);
}

// A sampler of m rows (the first q responses, of the kinds ReformatData is
// given) on n observations, the last heldOut of them held out; every data
// value 1 (a survival time must be positive to load) and nothing masked;
// design column 0 the intercept, the others standard normal. It starts on
// `model` at `threads` row threads with its factors drawn from their prior
// and its design rows from the design.
bool StartOnOnes(Kova& K, Model& model, Normal& normal, int m, int n, int heldOut,
                 int nB, int nS, int nT, int k, int threads) {
  const int nH = model.NDesignVariables, q = nB + nS + nT;
  K.mnRows = m;
  K.mnObservations = n;
  K.mWeights = Array1D<double>::Ones(n);
  for (int j = n - heldOut; j < n; ++j) K.mWeights(j) = 0;
  K.mnExcluded = heldOut;
  K.mData = Array2D<double>::Ones(m, n);
  if (!K.ReformatData(nB, 0, nS, nT)) return false;
  K.mYMask.setZero(q, n);
  K.mbXMask = false;
  K.mnControl = 0;
  K.mH = Array2D<double>::Ones(n, nH);
  for (int r = 1; r < nH; ++r)
    for (int j = 0; j < n; ++j) K.mH(j, r) = normal.Next();
  model.Threads = threads;
  K.Initialise(model, 0);
  K.ManageHelperVariables(true, k);
  for (int l = 0; l < nH + q + k; ++l)
    for (int j = 0; j < n; ++j) K.mCurrent.mF(l, j) = l < nH ? K.mH(j, l) : normal.Next();
  return true;
}

enum class Mode { Gaussian, InverseWishart, Mixture, MixtureInverseWishart, GPrior, MixtureGPrior };

}  // namespace

// Each test on one row thread and on two: the row passes' blocks then run on
// the pool, the chain's thread taking the last.
class GettingItRight : public testing::TestWithParam<int> {};

TEST_P(GettingItRight, FactorAndVarianceMarginalsStayAtTheirPrior) {
  struct Case {
    const char* name;
    Mode mode;
    int nH;       // design columns: the intercept, then covariates
    // The last observations get weight 0. They inform nothing, so the kept
    // ones' marginals stay at the prior. Their own factors are not compared:
    // under the mixture or the covariance prior, a held-out observation's
    // prior leans on the atoms and the covariance, which the fit draws
    // without it on purpose, so the joint of this test is not their target;
    // the factor updates here leave their columns alone, and the factors
    // read below are kept observations'.
    int heldOut;
  };
  const Case cases[] = {
      {"Gaussian factors", Mode::Gaussian, 0, 0},
      {"inverse-Wishart covariance", Mode::InverseWishart, 0, 0},
      {"Dirichlet-process mixture", Mode::Mixture, 0, 0},
      {"mixture with inverse-Wishart", Mode::MixtureInverseWishart, 0, 0},
      {"g-prior with design covariates", Mode::GPrior, 3, 0},
      {"g-prior mixture with design covariates", Mode::MixtureGPrior, 3, 0},
      {"mixture with inverse-Wishart, held-out observations", Mode::MixtureInverseWishart, 0, 3},
      {"g-prior mixture, held-out observations", Mode::MixtureGPrior, 3, 3}};
  const int p = 6, n = 8, k = 2;
  Array2D<double> A(p, k);
  A << 1, 0, 0.5, 1, 0.8, -0.6, 0, 0.9, -0.7, 0.4, 0.3, 0.3;
  // Loadings of the intercept and two covariates: a factor update that took
  // the design part for data would see these offsets.
  Array2D<double> D(p, 3);
  D << 2, 0.5, 0, -1, 0, 0.7, 0.5, -0.4, 0, 1, 0, 0, 0, 0.3, -0.2, 3, 0, 0.6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool iw = c.mode == Mode::InverseWishart || c.mode == Mode::MixtureInverseWishart;
    const bool gprior = c.mode == Mode::GPrior || c.mode == Mode::MixtureGPrior;
    const bool mixture = c.mode == Mode::Mixture || c.mode == Mode::MixtureInverseWishart ||
                         c.mode == Mode::MixtureGPrior;
    const int nH = c.nH;
    Model model;
    model.NObservations = n;
    model.NVariables = p;
    model.NDesignVariables = nH;
    model.NLatentFactors = k;
    model.InverseWishart = iw;
    model.GPrior = gprior;
    model.InverseWishartt0 = 5;  // finite prior mean and variance of the covariance
    Kova K;
    K.mnRows = p;
    K.mnObservations = n;
    K.mWeights = Array1D<double>::Ones(n);
    for (int j = n - c.heldOut; j < n; ++j) K.mWeights(j) = 0;
    K.mnExcluded = c.heldOut;
    K.mData = Array2D<double>::Zero(p, n);
    ASSERT_TRUE(K.ReformatData(0, 0, 0, 0));
    Normal normal;
    K.mH = Array2D<double>::Ones(n, nH);
    for (int r = 1; r < nH; ++r)
      for (int j = 0; j < n; ++j) K.mH(j, r) = normal.Next();
    model.Threads = GetParam();
    K.Initialise(model, 0);
    K.ManageHelperVariables(true, k);
    KovaResult& cur = K.mCurrent;
    cur.mA.leftCols(nH) = D.leftCols(nH);
    cur.mA.rightCols(k) = A;
    for (int r = 0; r < nH; ++r) cur.mF.row(r) = K.mH.col(r).transpose();
    for (int t = 0; t < k; ++t)
      for (int j = 0; j < n; ++j) cur.mF(nH + t, j) = normal.Next();

    // Prior marginals: 1/psi ~ Gamma(a/2, rate b/2). Without the
    // inverse-Wishart prior every factor is N(0, 1) (a mixture's atoms come
    // from that base, so one observation's factor has it as its marginal).
    // With it, Sigma ~ IW(nu, s I) with nu = t0 + k and s = nu b_l / a_l, so
    // Sigma_11 ~ inverse-gamma((nu - k + 1) / 2, s / 2) and a factor is
    // sqrt(s / (nu - k + 1)) times a Student t with nu - k + 1 degrees of freedom.
    // Under the g-prior (g = 1) a factor vector is N(0, Q^-1), Q = A' Psi^-1 A,
    // so u = L' f with L L' = Q is N(0, I); elsewhere u = f. That prior moves
    // with A and Psi, and their updates do not see it, so the g-prior cases
    // hold Psi fixed as well as A.
    const double psiA = model.PriorPsia, psiB = model.PriorPsib;
    const double nu = model.InverseWishartt0 + k;
    const double s = nu * model.PriorTauLatentb / model.PriorTauLatenta;
    const double df = nu - k + 1;
    const double cut = 1;  // the interval |u| <= cut
    const double fWithin = iw ? StudentWithin(cut / std::sqrt(s / df), df)
                              : 2 * util::normcdf(cut) - 1;
    const double sigmaMean = s / (nu - k - 1);
    ASSERT_EQ(df, std::round(df));
    const double sigmaBelow = InverseGammaBelow(sigmaMean, static_cast<int>(df / 2), s / 2);
    Matrix whiten = Matrix::Identity(k, k);
    if (gprior) {
      const Matrix Q = A.transpose() * cur.mPsi.cwiseInverse().asDiagonal() * A;
      const Eigen::LLT<Matrix> llt(Q);
      ASSERT_EQ(llt.info(), Eigen::Success);
      whiten = llt.matrixU();
    }

    const int burn = 500, N = kKeptDraws;
    std::vector<double> precision, fIn, sameSign, tBelow, alpha, groups;
    for (int it = 0; it < burn + N; ++it) {
      // Data given the parameters.
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < n; ++j)
          K.mData(i, j) = cur.mA.row(i).dot(cur.mF.col(j)) + std::sqrt(cur.mPsi(i)) * normal.Next();
      K.RefreshRowNorms();
      // Parameters given the data.
      switch (c.mode) {
        case Mode::Gaussian:
          K.SampleF(k, nH);
          break;
        case Mode::InverseWishart:
        case Mode::Mixture:
        case Mode::MixtureInverseWishart:
          K.SampleF(k, nH, &K.mDP, iw, it, mixture);
          break;
        case Mode::GPrior:
        case Mode::MixtureGPrior:
          K.SampleFG(k, nH, &K.mDP, mixture);
          break;
      }
      if (!gprior) K.SamplePsi();
      if (it < burn) continue;
      const Eigen::VectorXd u3 = whiten * cur.mF.col(3).tail(k);
      const Eigen::VectorXd u4 = whiten * cur.mF.col(4).tail(k);  // kept in every case
      precision.push_back(1 / cur.mPsi(2));
      fIn.push_back(std::abs(u3(0)) <= cut ? 1 : 0);
      sameSign.push_back(u4(0) * u4(1) > 0 ? 1 : 0);
      if (iw) tBelow.push_back(cur.mT(1, 1) <= sigmaMean ? 1 : 0);
      alpha.push_back(K.mDP.mConcentration);
      groups.push_back(K.mDP.mnGroups);
    }
    if (!gprior) ExpectAtPrior(precision, psiA / psiB, "E[1/psi]");
    ExpectAtPrior(fIn, fWithin, "P(|u| <= 1)");
    ExpectAtPrior(sameSign, 0.5, "P(u_0 u_1 > 0)");
    if (iw) ExpectAtPrior(tBelow, sigmaBelow, "P(Sigma_11 <= its prior mean)");
    if (mixture) {
      ExpectAtPrior(alpha, model.PriorAlphaa / model.PriorAlphab, "E[alpha]");
      // G counts the groups of the kept observations.
      for (double& g : groups) g -= c.heldOut;
      ExpectAtPrior(groups, ExpectedGroups(n - c.heldOut, model.PriorAlphaa, model.PriorAlphab),
                    "E[G]");
    }
  }
}

namespace {

// A quantity read from each draw, with its exact prior expectation.
struct Marginal {
  std::string what;
  double exact;
  std::function<double(const KovaResult&)> read;
};

enum class Kind { Binary, Survival, Continuous };

// The settings of a test fit: n observations, m rows (the first one a
// response of `kind`), nH design columns, k latent factors.
Model ResponseModel(int n, int m, Kind kind, int nH, int k, int withPib2) {
  Model model;
  model.NObservations = n;
  model.NVariables = m;
  model.NBinaryResponses = kind == Kind::Binary;
  model.NSurvivalResponses = kind == Kind::Survival;
  model.NContinuousResponses = kind == Kind::Continuous;
  model.NDesignVariables = nH;
  model.NLatentFactors = k;
  model.PriorPiStandard = withPib2;
  return model;
}

// Data given the parameters, every row and observation; the first q rows
// are responses of one kind. A binary label is the sign of its latent value.
// A latent log time is censored by a bound drawn on its own, often below 0
// (log times are centred): when the bound falls below the time, the bound is
// recorded with mask 2. Such censoring tells the parameters only that the
// time lies above the bound, which is what the truncated draw assumes; a
// bound placed at a random gap below every time would tell more. Held-out
// columns are drawn too: the sampler predicts them, and no update of the
// model may take them for data.
void DrawData(Kova& K, Normal& normal, int q, Kind kind) {
  KovaResult& cur = K.mCurrent;
  for (int j = 0; j < K.mnObservations; ++j) {
    for (int i = 0; i < K.mnRows; ++i) {
      const double mu = cur.mA.row(i).dot(cur.mF.col(j));
      const double z = mu + std::sqrt(cur.mPsi(i)) * normal.Next();
      K.mData(i, j) = z;
      if (i >= q) continue;
      cur.mZ(i, j) = z;
      K.mYMask(i, j) = 0;
      if (kind == Kind::Binary) {
        K.mData(i, j) = z > 0 ? 1 : 0;
      } else if (kind == Kind::Survival) {
        const double bound = -0.5 + 0.7 * normal.Next();
        if (z > bound) {
          K.mYMask(i, j) = 2;
          K.mData(i, j) = bound;
        }
      }
    }
  }
  K.RefreshRowNorms();
}

// Runs `sweep` burn + N times after a data draw each, and compares the
// draws of every marginal with its exact value.
template <class Sweep>
void ExpectMarginalsAtPrior(Kova& K, Normal& normal, int q, Kind kind,
                            const std::vector<Marginal>& marginals, Sweep sweep) {
  const int burn = 1000, N = kKeptDraws;
  std::vector<std::vector<double>> draws(marginals.size());
  for (int it = 0; it < burn + N; ++it) {
    DrawData(K, normal, q, kind);
    sweep(it);
    if (it < burn) continue;
    for (std::size_t d = 0; d < marginals.size(); ++d)
      draws[d].push_back(marginals[d].read(K.mCurrent));
  }
  EXPECT_LT(ResidualError(K, false), 1e-9);
  for (std::size_t d = 0; d < marginals.size(); ++d)
    ExpectAtPrior(draws[d], marginals[d].exact, marginals[d].what);
}

}  // namespace

TEST_P(GettingItRight, LoadingsAndResponsesStayAtTheirPrior) {
  struct Case {
    const char* name;
    int nH;         // design columns: the intercept, then covariates
    int nS;         // survival rows, right-censored at random bounds
    int heldOut;    // observations with weight 0
    int withPib2;   // per-loading inclusion probabilities
    int gPrior;     // diagonal loadings fixed at 1
    double rhoN, rhoMean;
    int p = 8;      // X rows; above 64 the row passes have blocks to share
  };
  // The g-prior case has columns without a diagonal loading, which the
  // update never leaves empty (it forces one loading in); its rho prior
  // makes an empty column rarer than 1e-4 per sweep, so that rule does not
  // move the marginals.
  const Case cases[] = {
      {"held-out observations", 1, 0, 3, 1, 0, 4, 0.5},
      {"censored survival times below 0", 0, 1, 2, 1, 0, 4, 0.5},
      {"g-prior loadings with design covariates", 3, 0, 0, 0, 1, 20, 0.8},
      {"two blocks of rows", 1, 0, 2, 1, 0, 4, 0.5, 70},
  };
  const int n = 10, k = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int q = c.nS, nH = c.nH, p = c.p, m = q + p;
    Model model;
    model.NObservations = n;
    model.NVariables = m;
    model.NSurvivalResponses = c.nS;
    model.NDesignVariables = nH;
    model.NLatentFactors = k;
    model.ShapeOfB = 2;
    model.PriorPiStandard = c.withPib2;
    model.GPrior = c.gPrior;
    model.PriorRhoN = c.rhoN;
    model.PriorRhoMean = c.rhoMean;
    // The chain moves at the pace of what one data set says: an intercept
    // prior far wider than its posterior would take thousands of sweeps to
    // cross, so it is given the scale of the other loadings.
    const double interceptSd = 0.5;
    model.PriorInterceptMean = 0;
    model.PriorInterceptVar = interceptSd * interceptSd;
    Kova K;
    Normal normal;
    ASSERT_TRUE(StartOnOnes(K, model, normal, m, n, c.heldOut, 0, c.nS, 0, k, GetParam()));

    // Prior marginals. A free loading is 0 with probability 1 - rho E[pi]
    // (E[pi] = 1 without per-loading probabilities); given tau it is
    // N(0, tau) and 1/tau ~ Gamma(a_l, rate b_l), so it is sqrt(b_l / a_l)
    // times a Student t with 2 a_l degrees of freedom, and a diagonal loading
    // held positive is the absolute value of one. rho ~ Beta(a, b), but a
    // column with a diagonal loading counts that loading among its included
    // ones, so the rho it keeps is the prior given one inclusion: Beta(a + 1, b).
    // The diagonal held at 1 by the g-prior is no slab draw and leaves tau at
    // its prior.
    const double tauA = model.PriorTauLatenta, tauB = model.PriorTauLatentb;
    const double piMean = c.withPib2 ? model.PriorPiMean : 1.0;
    const double rhoA = c.rhoN * c.rhoMean, rhoB = c.rhoN * (1 - c.rhoMean);
    const double rhoDiagonal = (rhoA + 1) / (rhoA + rhoB + 1);
    const double within = 2 * util::normcdf(1) - 1;
    ASSERT_EQ(tauA, std::round(tauA));
    ASSERT_EQ(model.PriorTauDesigna, std::round(model.PriorTauDesigna));
    const int l = nH + q + 1;  // the second latent factor: diagonal at X row 1
    const int free = q + 5;    // a free row of that column
    std::vector<Marginal> marginals = {
        {"E[1/psi] of an X row", model.PriorPsia / model.PriorPsib,
         [=](const KovaResult& d) { return 1 / d.mPsi(q + 3); }},
        {"P(|f| <= 1) of a kept observation", within,
         [=](const KovaResult& d) { return std::abs(d.mF(nH + q, 1)) <= 1; }},
        {"P(a == 0) of a free loading", 1 - rhoDiagonal * piMean,
         [=](const KovaResult& d) { return d.mA(free, l) == 0; }},
        {"P(0 < |a| <= 0.3) of a free loading", rhoDiagonal * piMean * SlabWithin(0.3, tauA, tauB),
         [=](const KovaResult& d) {
           return d.mA(free, l) != 0 && std::abs(d.mA(free, l)) <= 0.3;
         }},
        {"P(tau <= its prior mean)", TauBelowMean(tauA, tauB),
         [=](const KovaResult& d) { return d.mTau(l) <= tauB / (tauA - 1); }},
        {"E[rho] of a column with a diagonal loading", rhoDiagonal,
         [=](const KovaResult& d) { return d.mPib(l); }},
    };
    if (c.withPib2)
      marginals.push_back({"P(pi == 0) of a free loading", 1 - rhoDiagonal,
                           [=](const KovaResult& d) { return d.mPib2(free, l) == 0; }});
    if (!c.gPrior)
      marginals.push_back({"P(diagonal loading <= 0.3)", SlabWithin(0.3, tauA, tauB),
                           [=](const KovaResult& d) { return d.mA(q + 1, l) <= 0.3; }});
    if (m > 64) {
      // The last row, in the second block.
      marginals.push_back({"P(a == 0) of a free loading of the second block",
                           1 - rhoDiagonal * piMean,
                           [=](const KovaResult& d) { return d.mA(m - 1, l) == 0; }});
      marginals.push_back({"E[1/psi] of an X row of the second block",
                           model.PriorPsia / model.PriorPsib,
                           [=](const KovaResult& d) { return 1 / d.mPsi(m - 1); }});
    }
    if (nH > 0)
      marginals.push_back({"P(|intercept| <= its prior sd)", within,
                           [=](const KovaResult& d) {
                             return std::abs(d.mA(q + 2, 0)) <= interceptSd;
                           }});
    if (nH > 1) {
      const double a = model.PriorTauDesigna, b = model.PriorTauDesignb;
      const double rhoMean = rhoA / (rhoA + rhoB);
      marginals.push_back({"P(a == 0) of a design covariate", 1 - rhoMean * piMean,
                           [=](const KovaResult& d) { return d.mA(q + 4, 1) == 0; }});
      marginals.push_back({"P(design tau <= its prior mean)", TauBelowMean(a, b),
                           [=](const KovaResult& d) { return d.mTau(2) <= b / (a - 1); }});
      marginals.push_back({"E[rho] of a design column", rhoMean,
                           [=](const KovaResult& d) { return d.mPib(1); }});
    }
    if (q > 0) {
      const double a = model.PriorTauResponseSurvivala, b = model.PriorTauResponseSurvivalb;
      marginals.push_back({"E[1/psi] of the survival row",
                           model.PriorSurvivalPsia / model.PriorSurvivalPsib,
                           [=](const KovaResult& d) { return 1 / d.mPsi(0); }});
      marginals.push_back({"P(f > 0) of the survival factor", 0.5,
                           [=](const KovaResult& d) { return d.mF(nH, 2) > 0; }});
      marginals.push_back({"P(survival diagonal <= 0.3)", SlabWithin(0.3, a, b),
                           [=](const KovaResult& d) { return d.mA(0, nH) <= 0.3; }});
      marginals.push_back({"P(a == 0) of the survival row on a latent factor",
                           1 - rhoDiagonal * piMean,
                           [=](const KovaResult& d) { return d.mA(0, nH + q) == 0; }});
    }

    // The latent times first, redrawn from the censored data, so that the
    // other updates read the redrawn ones.
    ExpectMarginalsAtPrior(K, normal, q, Kind::Survival, marginals, [&](int) {
      if (q > 0) K.SampleZ(k, nH);
      K.SampleF(k, nH);
      K.SampleB(k, nH, c.withPib2, 0, 0, c.gPrior);
      K.SamplePsi();
    });
  }
}

// The response row drawn with its own factor integrated out, in each base
// the factors can have, for each kind of response row: the loadings of the
// row, its own factor and the loadings of the X rows on that factor keep
// their prior marginals. A wrong variance of the integrated factor moves the
// first of them; a wrong proposal probability of the pair move, the X rows'
// membership.
TEST_P(GettingItRight, ResponseBlocksStayAtTheirPrior) {
  struct Case {
    const char* name;
    Mode mode;
    Kind kind;
    int nH;
    int heldOut;
    int withPib2;
  };
  const Case cases[] = {
      {"Gaussian factors, binary response with an intercept", Mode::Gaussian, Kind::Binary, 1, 0, 1},
      {"Gaussian factors, continuous response, held-out observations", Mode::Gaussian,
       Kind::Continuous, 0, 2, 0},
      {"Gaussian factors, censored survival response", Mode::Gaussian, Kind::Survival, 0, 0, 1},
      {"mixture, binary response", Mode::Mixture, Kind::Binary, 0, 0, 0},
      {"mixture, continuous response with an intercept, held-out observations", Mode::Mixture,
       Kind::Continuous, 1, 2, 1},
      {"inverse-Wishart covariance, censored survival response with an intercept",
       Mode::InverseWishart, Kind::Survival, 1, 0, 0},
      {"mixture with inverse-Wishart, continuous response", Mode::MixtureInverseWishart,
       Kind::Continuous, 0, 0, 0},
  };
  const int p = 6, n = 10, k = 2, q = 1, m = q + p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool iw = c.mode == Mode::InverseWishart || c.mode == Mode::MixtureInverseWishart;
    const bool mixture = c.mode == Mode::Mixture || c.mode == Mode::MixtureInverseWishart;
    const int nH = c.nH;
    Model model = ResponseModel(n, m, c.kind, nH, k, c.withPib2);
    model.ShapeOfB = 2;
    model.InverseWishart = iw;
    model.InverseWishartt0 = 5;
    model.PriorRhoN = 4;
    model.PriorRhoMean = 0.5;
    model.PriorInterceptMean = 0;
    model.PriorInterceptVar = 0.25;
    model.PriorContinuousMean = 0;
    model.PriorContinuousVar = 0.25;
    model.PriorSurvivalMean = 0;
    model.PriorSurvivalVar = 0.25;
    Kova K;
    Normal normal;
    ASSERT_TRUE(StartOnOnes(K, model, normal, m, n, c.heldOut, model.NBinaryResponses,
                            model.NSurvivalResponses, model.NContinuousResponses, k, GetParam()));
    KovaResult& cur = K.mCurrent;

    // Prior marginals, as in the test above: rho of a column with a diagonal
    // loading is Beta(a + 1, b); a slab loading is a scaled Student t, but
    // under the inverse-Wishart prior the columns' tau stay at their start
    // and the covariance carries the scale, so a slab loading is N(0, tau)
    // and a factor a scaled Student t.
    const int y = nH, latent = nH + q;
    const double piMean = c.withPib2 ? model.PriorPiMean : 1.0;
    const double rhoA = 4 * 0.5, rhoB = 4 * 0.5;
    const double rhoDiagonal = (rhoA + 1) / (rhoA + rhoB + 1);
    const double tauA = model.PriorTauLatenta, tauB = model.PriorTauLatentb;
    const double slabWithin =
        iw ? 2 * util::normcdf(0.3 / std::sqrt(cur.mTau(latent))) - 1
           : SlabWithin(0.3, tauA, tauB);
    const double Kp = q + k, nu = model.InverseWishartt0 + Kp;
    const double s = nu * tauB / tauA, df = nu - Kp + 1;
    const double fWithin =
        iw ? StudentWithin(1 / std::sqrt(s / df), df) : 2 * util::normcdf(1) - 1;
    std::vector<Marginal> marginals = {
        {"P(a == 0) of the response on a latent factor", 1 - rhoDiagonal * piMean,
         [=](const KovaResult& d) { return d.mA(0, latent) == 0; }},
        {"P(0 < |a| <= 0.3) of the response on a latent factor",
         rhoDiagonal * piMean * slabWithin,
         [=](const KovaResult& d) {
           return d.mA(0, latent) != 0 && std::abs(d.mA(0, latent)) <= 0.3;
         }},
        {"P(a == 0) of the response on the other latent factor", 1 - rhoDiagonal * piMean,
         [=](const KovaResult& d) { return d.mA(0, latent + 1) == 0; }},
        {"P(|f_y| <= 1) of a kept observation", fWithin,
         [=](const KovaResult& d) { return std::abs(d.mF(y, 1)) <= 1; }},
        // Each column's rho is its own, so the two are in independently.
        {"P(an X row on both latent factors)", std::pow(rhoDiagonal * piMean, 2),
         [=](const KovaResult& d) { return d.mA(q + 3, latent) != 0 && d.mA(q + 3, latent + 1) != 0; }},
        {"P(a == 0) of an X row on the response's factor", 1 - rhoDiagonal * piMean,
         [=](const KovaResult& d) { return d.mA(q + 3, y) == 0; }},
        // Given rho the two loadings are in independently, each with
        // probability rho E[pi]: E[rho^2] E[pi]^2, rho ~ Beta(a + 1, b).
        {"P(two X rows both on the response's factor)",
         piMean * piMean * rhoDiagonal * (rhoA + 2) / (rhoA + rhoB + 2),
         [=](const KovaResult& d) { return d.mA(q + 3, y) != 0 && d.mA(q + 4, y) != 0; }},
    };
    if (!iw) {
      const double a = c.kind == Kind::Binary     ? model.PriorTauResponseBinarya
                       : c.kind == Kind::Survival ? model.PriorTauResponseSurvivala
                                                  : model.PriorTauResponseContinuousa;
      const double b = c.kind == Kind::Binary     ? model.PriorTauResponseBinaryb
                       : c.kind == Kind::Survival ? model.PriorTauResponseSurvivalb
                                                  : model.PriorTauResponseContinuousb;
      marginals.push_back({"P(response diagonal <= 0.3)",
                           SlabWithin(0.3, a, b),
                           [=](const KovaResult& d) { return d.mA(0, y) <= 0.3; }});
    }
    if (!iw) {
      // tau ~ inverse-gamma(a, b), a whole number.
      marginals.push_back({"P(tau of a latent column <= its prior mean)",
                           InverseGammaBelow(tauB / (tauA - 1), static_cast<int>(tauA), tauB),
                           [=](const KovaResult& d) { return d.mTau(latent) <= tauB / (tauA - 1); }});
    }
    if (c.kind != Kind::Binary) {
      const double a = c.kind == Kind::Survival ? model.PriorSurvivalPsia : model.PriorPsia;
      const double b = c.kind == Kind::Survival ? model.PriorSurvivalPsib : model.PriorPsib;
      marginals.push_back({"E[1/psi] of the response", a / b,
                           [=](const KovaResult& d) { return 1 / d.mPsi(0); }});
    }
    if (nH > 0) {
      // A binary row's intercept has the standard normal prior.
      const double sd = c.kind == Kind::Binary ? 1.0 : 0.5;
      marginals.push_back({"P(|intercept| <= its prior sd) of the response",
                           2 * util::normcdf(1) - 1,
                           [=](const KovaResult& d) { return std::abs(d.mA(0, 0)) <= sd; }});
      marginals.push_back({"P(|intercept| <= its prior sd) of an X row", 2 * util::normcdf(1) - 1,
                           [=](const KovaResult& d) { return std::abs(d.mA(q + 2, 0)) <= 0.5; }});
    }

    ExpectMarginalsAtPrior(K, normal, q, c.kind, marginals, [&](int it) {
      K.SampleZ(k, nH);
      if (c.mode == Mode::Gaussian)
        K.SampleF(k, nH);
      else
        K.SampleF(k, nH, &K.mDP, iw, it, mixture);
      K.SampleB(k, nH, c.withPib2, 0, iw, 0);
      K.SampleResponseBlocks(k, nH, c.withPib2, mixture, iw);
      if (!iw) K.SampleFactorMembership(k, nH, c.withPib2, mixture);
      if (!iw) K.SamplePairMembership(k, nH, c.withPib2, mixture);
      K.SampleFactorShifts(k, nH, mixture, iw);
      if (!iw) K.SampleFactorScales(k, nH, mixture);
      if (!iw) K.SampleFactorShears(k, nH, c.withPib2, mixture);
      K.SamplePsi();
      if (!iw) K.SampleProbitScales(k, nH);
      K.SampleProbitInclusion(k, nH, c.withPib2);
    });
  }
}

// The two moves of X rows on a response's own factor alone, with the
// factors and variances: every other loading, the factor's slab variance
// and its rho stay fixed, so each free loading on it is 0 with probability
// 1 - rho E[pi] and N(0, tau) otherwise, independently. The
// pair move is run three times a sweep so that its share of the membership
// changes is large: a wrong proposal probability of a pair (the partner's
// weight left out of the ratio, say) then moves the joint of two rows.
TEST_P(GettingItRight, ResponseFactorMembershipStaysAtItsPrior) {
  struct Case {
    const char* name;
    bool mixture;
    int withPib2;
    int heldOut;
  };
  const Case cases[] = {
      {"Gaussian factors", false, 0, 0},
      {"mixture, per-loading probabilities, held-out observations", true, 1, 2},
  };
  const int p = 8, n = 10, k = 2, q = 1, m = q + p, nH = 0, y = 0;
  const double tau = 0.6, rho = 0.4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.NObservations = n;
    model.NVariables = m;
    model.NContinuousResponses = 1;
    model.NDesignVariables = nH;
    model.NLatentFactors = k;
    model.PriorPiStandard = c.withPib2;
    Kova K;
    Normal normal;
    ASSERT_TRUE(StartOnOnes(K, model, normal, m, n, c.heldOut, 0, 0, 1, k, GetParam()));
    KovaResult& cur = K.mCurrent;
    // The response holds its factor loosely, so that f_y given the other
    // rows keeps a variance w of its own: the rows' psi proposals shift by
    // a^2 w, which a response held tightly would make too small to matter.
    cur.mA(0, y) = 0.2;
    cur.mTau(y) = tau;
    cur.mPib(y) = rho;
    // The rows start out, their own pi (when drawn) at 0: a loading's pi is
    // 0 with probability 1 - rho and Beta otherwise, so it is in with
    // probability rho E[pi].
    for (int i = q; i < m; ++i) {
      if (c.withPib2) cur.mPib2(i, y) = 0;
      cur.mA(i, y) = 0;
    }
    const double pi = c.withPib2 ? rho * model.PriorPiMean : rho;
    const int r1 = q + 3, r2 = q + 6;
    const double slabWithin = 2 * util::normcdf(0.3 / std::sqrt(tau)) - 1;
    const double within = 2 * util::normcdf(1) - 1;
    std::vector<Marginal> marginals = {
        {"P(a == 0) of an X row on the response's factor", 1 - pi,
         [=](const KovaResult& d) { return d.mA(r1, y) == 0; }},
        {"P(0 < |a| <= 0.3) of an X row on the response's factor", pi * slabWithin,
         [=](const KovaResult& d) { return d.mA(r2, y) != 0 && std::abs(d.mA(r2, y)) <= 0.3; }},
        {"P(two X rows both on the response's factor)", pi * pi,
         [=](const KovaResult& d) { return d.mA(r1, y) != 0 && d.mA(r2, y) != 0; }},
        {"E[X rows on the response's factor]", p * pi,
         [=](const KovaResult& d) {
           double in = 0;
           for (int i = q; i < m; ++i) in += d.mA(i, y) != 0;
           return in;
         }},
        {"P(|f_y| <= 1) of a kept observation", within,
         [=](const KovaResult& d) { return std::abs(d.mF(y, 1)) <= 1; }},
    };
    // The single-row move draws a row's psi with its loading: a priori the
    // two are independent, 1/psi ~ Gamma(a/2, b/2).
    const double psiMean = model.PriorPsia / model.PriorPsib;
    marginals.push_back({"E[1/psi] of an X row", psiMean,
                         [=](const KovaResult& d) { return 1 / d.mPsi(r1); }});
    marginals.push_back({"E[1/psi; a != 0] of an X row on the response's factor", pi * psiMean,
                         [=](const KovaResult& d) { return d.mA(r2, y) != 0 ? 1 / d.mPsi(r2) : 0; }});
    marginals.push_back({"E[1/psi; both in] of two X rows on the response's factor",
                         pi * pi * psiMean, [=](const KovaResult& d) {
                           return d.mA(r1, y) != 0 && d.mA(r2, y) != 0 ? 1 / d.mPsi(r1) : 0;
                         }});
    if (c.withPib2)
      marginals.push_back({"P(pi == 0) of a loading on the response's factor", 1 - rho,
                           [=](const KovaResult& d) { return d.mPib2(r1, y) == 0; }});
    ExpectMarginalsAtPrior(K, normal, q, Kind::Continuous, marginals, [&](int it) {
      if (c.mixture)
        K.SampleF(k, nH, &K.mDP, 0, it, 1);
      else
        K.SampleF(k, nH);
      K.SampleFactorMembership(k, nH, c.withPib2, c.mixture);
      for (int t = 0; t < 3; ++t) K.SamplePairMembership(k, nH, c.withPib2, c.mixture);
      K.SamplePsi();
    });
  }
}

namespace {

// A case of the tests of one move with one response row: the factors' base
// (the mixture or standard normal factors), the response's kind, whether
// each loading has its own pi, and how many observations are held out.
struct OneResponseCase {
  const char* name;
  bool mixture;
  Kind kind;
  int withPib2;
  int heldOut;
};

}  // namespace

// The shears alone, with the factors, latent responses and variances:
// latent factor 2 along latent factor 1, and the response's own factor along
// each latent factor. Every X row's loading on factor 2 is held at a
// non-zero value and no X row is on the response's factor, so the rows each
// shear redraws stay the same: every row's loading on factor 1 (but the
// anchor's), and the response's on factor 2, are each 0 with probability
// 1 - rho E[pi] and N(0, tau) otherwise, independently, with rho and tau of
// those columns fixed. A wrong ratio (the factor prior's term, a row's
// change of fit) shows up as a drift of the inclusions or of the sheared
// factors.
TEST_P(GettingItRight, FactorShearsStayAtTheirPrior) {
  const OneResponseCase cases[] = {
      {"Gaussian factors, binary response", false, Kind::Binary, 0, 0},
      {"Gaussian factors, censored survival response, per-loading probabilities", false,
       Kind::Survival, 1, 0},
      {"mixture, continuous response, held-out observations", true, Kind::Continuous, 0, 2},
      {"mixture, binary response, per-loading probabilities", true, Kind::Binary, 1, 0},
  };
  const int p = 6, n = 10, k = 2, q = 1, m = q + p, nH = 0;
  const int y = nH, s1 = nH + q, t2 = s1 + 1;  // the response's factor, latent factors 1 and 2
  const double tau = 0.8, rho = 0.45, tau2 = 0.5, rho2 = 0.6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = ResponseModel(n, m, c.kind, nH, k, c.withPib2);
    Kova K;
    Normal normal;
    ASSERT_TRUE(StartOnOnes(K, model, normal, m, n, c.heldOut, model.NBinaryResponses,
                            model.NSurvivalResponses, model.NContinuousResponses, k, GetParam()));
    KovaResult& cur = K.mCurrent;
    cur.mTau(s1) = tau;
    cur.mPib(s1) = rho;
    cur.mTau(t2) = tau2;
    cur.mPib(t2) = rho2;
    cur.mA(0, y) = 0.8;
    for (int i = q; i < m; ++i) cur.mA(i, y) = 0;
    // Every row on factor 2 but the anchor of factor 1, whose loading there
    // is a structural zero; the loadings on factor 1 start out, their pi at 0.
    for (int i = 0; i < m; ++i) {
      if (i == q) continue;
      cur.mA(i, t2) = i % 2 ? 0.9 : -0.7;
      cur.mA(i, s1) = 0;
      if (c.withPib2) cur.mPib2(i, s1) = 0;
    }
    cur.mA(q, s1) = 0.8;
    const double pi = c.withPib2 ? rho * model.PriorPiMean : rho;
    const double pi2 = c.withPib2 ? rho2 * model.PriorPiMean : rho2;
    const double slabWithin = 2 * util::normcdf(0.3 / std::sqrt(tau)) - 1;
    const double within = 2 * util::normcdf(1) - 1;
    const int r1 = q + 1, r2 = q + 4;  // the anchor of factor 2, and a plain row
    std::vector<Marginal> marginals = {
        {"P(a == 0) of the response on factor 1", 1 - pi,
         [=](const KovaResult& d) { return d.mA(0, s1) == 0; }},
        {"P(a == 0) of factor 2's anchor on factor 1", 1 - pi,
         [=](const KovaResult& d) { return d.mA(r1, s1) == 0; }},
        {"P(0 < |a| <= 0.3) of an X row on factor 1", pi * slabWithin,
         [=](const KovaResult& d) { return d.mA(r2, s1) != 0 && std::abs(d.mA(r2, s1)) <= 0.3; }},
        {"P(two X rows both on factor 1)", pi * pi,
         [=](const KovaResult& d) { return d.mA(r1, s1) != 0 && d.mA(r2, s1) != 0; }},
        {"E[rows on factor 1]", (m - 1) * pi,
         [=](const KovaResult& d) {
           double in = 0;
           for (int i = 0; i < m; ++i) in += i != q && d.mA(i, s1) != 0;
           return in;
         }},
        {"P(a == 0) of the response on factor 2", 1 - pi2,
         [=](const KovaResult& d) { return d.mA(0, t2) == 0; }},
        {"P(0 < a <= 0.3) of the response on factor 2",
         pi2 * (util::normcdf(0.3 / std::sqrt(tau2)) - 0.5),
         [=](const KovaResult& d) { return d.mA(0, t2) > 0 && d.mA(0, t2) <= 0.3; }},
        {"P(|f_y| <= 1) of a kept observation", within,
         [=](const KovaResult& d) { return std::abs(d.mF(y, 3)) <= 1; }},
        {"P(|f_2| <= 1) of a kept observation", within,
         [=](const KovaResult& d) { return std::abs(d.mF(t2, 1)) <= 1; }},
        {"P(f_1 f_2 > 0) of a kept observation", 0.5,
         [=](const KovaResult& d) { return d.mF(s1, 2) * d.mF(t2, 2) > 0; }},
        // The loadings on factor 1 are independent of the factors a priori;
        // drawn given the factors before a shear taken, they lean with it.
        {"E[a_1 a_2 f_1'f_2 / n] of an X row", 0,
         [=](const KovaResult& d) {
           return d.mA(r2, s1) * d.mA(r2, t2) * d.mF.row(s1).dot(d.mF.row(t2)) / n;
         }},
    };
    if (c.withPib2)
      marginals.push_back({"P(pi == 0) of a loading on factor 1", 1 - rho,
                           [=](const KovaResult& d) { return d.mPib2(r2, s1) == 0; }});
    ExpectMarginalsAtPrior(K, normal, q, c.kind, marginals, [&](int it) {
      K.SampleZ(k, nH);
      if (c.mixture)
        K.SampleF(k, nH, &K.mDP, 0, it, 1);
      else
        K.SampleF(k, nH);
      K.SampleFactorShears(k, nH, c.withPib2, c.mixture);
      K.SamplePsi();
    });
  }
}

// The swap of a response's own factor with a latent factor, with the
// loadings pass, the factors, the latent responses and the variances: a
// taken swap carries the free loadings, the slab variances and rho of the
// two columns across and draws the response's and the anchor's loadings
// afresh, so a wrong marginal of those rows (their positive diagonal above
// all) or of the columns' hyperparameters, whose priors differ here, moves
// the loadings of the two columns and their tau from their prior.
TEST_P(GettingItRight, FactorSwapsStayAtTheirPrior) {
  const OneResponseCase cases[] = {
      {"Gaussian factors, binary response", false, Kind::Binary, 0, 0},
      {"Gaussian factors, censored survival response, per-loading probabilities", false,
       Kind::Survival, 1, 0},
      {"mixture, continuous response, held-out observations", true, Kind::Continuous, 1, 2},
  };
  const int p = 6, n = 10, k = 2, q = 1, m = q + p, nH = 0;
  const int y = nH, t = nH + q;  // the response's factor and latent factor 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = ResponseModel(n, m, c.kind, nH, k, c.withPib2);
    // Loadings in half the time, so that the swaps carry many; the
    // response's column has a slab prior of its own.
    model.PriorRhoN = 4;
    model.PriorRhoMean = 0.5;
    const double aY = 3, bY = 2;
    model.PriorTauResponseBinarya = model.PriorTauResponseSurvivala =
        model.PriorTauResponseContinuousa = aY;
    model.PriorTauResponseBinaryb = model.PriorTauResponseSurvivalb =
        model.PriorTauResponseContinuousb = bY;
    Kova K;
    Normal normal;
    ASSERT_TRUE(StartOnOnes(K, model, normal, m, n, c.heldOut, model.NBinaryResponses,
                            model.NSurvivalResponses, model.NContinuousResponses, k, GetParam()));
    const double aT = model.PriorTauLatenta, bT = model.PriorTauLatentb;
    const double piMean = c.withPib2 ? model.PriorPiMean : 1.0;
    // Both columns have a diagonal loading, which their rho counts as in.
    const double rhoA = model.PriorRhoN * model.PriorRhoMean;
    const double rhoB = model.PriorRhoN * (1 - model.PriorRhoMean);
    const double pIn = (rhoA + 1) / (rhoA + rhoB + 1) * piMean;
    const int anchor = q, free = q + 3;  // latent factor 1's anchor, a free X row
    const double within = 2 * util::normcdf(1) - 1;
    std::vector<Marginal> marginals = {
        {"P(a == 0) of an X row on the response's factor", 1 - pIn,
         [=](const KovaResult& d) { return d.mA(free, y) == 0; }},
        {"P(0 < |a| <= 0.3) of an X row on the response's factor", pIn * SlabWithin(0.3, aY, bY),
         [=](const KovaResult& d) { return d.mA(free, y) != 0 && std::abs(d.mA(free, y)) <= 0.3; }},
        {"P(a == 0) of an X row on the latent factor", 1 - pIn,
         [=](const KovaResult& d) { return d.mA(free, t) == 0; }},
        {"P(0 < |a| <= 0.3) of an X row on the latent factor", pIn * SlabWithin(0.3, aT, bT),
         [=](const KovaResult& d) { return d.mA(free, t) != 0 && std::abs(d.mA(free, t)) <= 0.3; }},
        {"P(the response's diagonal <= 0.3)", SlabWithin(0.3, aY, bY),
         [=](const KovaResult& d) { return d.mA(0, y) <= 0.3; }},
        {"P(the anchor's diagonal <= 0.3)", SlabWithin(0.3, aT, bT),
         [=](const KovaResult& d) { return d.mA(anchor, t) <= 0.3; }},
        {"P(a == 0) of the response on the latent factor", 1 - pIn,
         [=](const KovaResult& d) { return d.mA(0, t) == 0; }},
        {"P(a == 0) of the anchor on the response's factor", 1 - pIn,
         [=](const KovaResult& d) { return d.mA(anchor, y) == 0; }},
        {"P(tau of the response's factor <= its prior mean)", TauBelowMean(aY, bY),
         [=](const KovaResult& d) { return d.mTau(y) <= bY / (aY - 1); }},
        {"P(tau of the latent factor <= its prior mean)", TauBelowMean(aT, bT),
         [=](const KovaResult& d) { return d.mTau(t) <= bT / (aT - 1); }},
        {"P(|f_y| <= 1) of a kept observation", within,
         [=](const KovaResult& d) { return std::abs(d.mF(y, 1)) <= 1; }},
        {"P(f_y f_1 > 0) of a kept observation", 0.5,
         [=](const KovaResult& d) { return d.mF(y, 2) * d.mF(t, 2) > 0; }},
    };
    ExpectMarginalsAtPrior(K, normal, q, c.kind, marginals, [&](int it) {
      K.SampleZ(k, nH);
      if (c.mixture)
        K.SampleF(k, nH, &K.mDP, 0, it, 1);
      else
        K.SampleF(k, nH);
      K.SampleB(k, nH, c.withPib2, 0, 0, 0);
      for (int r = 0; r < 3; ++r) K.SampleFactorSwaps(k, nH, c.withPib2);
      K.SamplePsi();
    });
  }
}

INSTANTIATE_TEST_SUITE_P(RowThreads, GettingItRight, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "RowThreads";
                         });

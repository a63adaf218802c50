// Spike or slab of the binary and categorical response rows' loadings, with
// the rows' latent values integrated out.
//
// A probit row's loadings are drawn given its latent values z, and z given
// the loadings. Once a loading is out, z settles around the fit without it,
// and the spike then holds for many sweeps: one chain of four kept a
// categorical stage's loading on a latent factor out for a sixth of its
// draws where the others never did. Integrated over z, row r's likelihood
// given the factors and its other loadings is, with m_j the linear predictor
// without loading l and s_j the side of 0 that observation j's latent value
// is known to lie on (+1 or -1; hidden and held-out values, and a
// categorical stage after the label, say nothing and drop out),
//   L(a) = prod_j Phi(s_j (m_j + a f_lj)).
// The loading moves between the spike and the slab N(0, tau_l) by
// Metropolis-Hastings on L(a) N(a; 0, tau_l) times the prior odds O:
//   birth, 0 -> a' ~ q:  accept with  L(a') N(a'; 0, tau) O / (L(0) q(a')),
//   death, a -> 0:       accept with  L(0) q(a) / (L(a) N(a; 0, tau) O).
// q is N(a_hat, kSpread s^2), a_hat and s^2 from Newton steps on
// log L(a) - a^2 / (2 tau) from a = 0: they depend on the state without
// a_rl only, so each move is the other's reverse. A loading with its own
// inclusion probability pi_rl has pi integrated out as well,
// O = rho E[pi] / (1 - rho E[pi]), and pi_rl is then drawn given the new
// a_rl, as a partially collapsed step requires; so are the latent values,
// by the latent response update that follows before anything reads them.
// A column's only loading stays in, as in the loadings update. Under the
// g-prior the factors' prior depends on the loadings, and the move is not
// made.
#include <cmath>

#include "sampler/kova.h"
#include "util/stat.h"

namespace {

constexpr double kLogSqrt2Pi = 0.91893853320467274178;
// The proposal's variance over the Laplace fit's: wider, so that its tails
// cover the conditional's.
constexpr double kSpread = 1.5;
// From 0; log L is concave, and the proposal need not sit on the mode.
constexpr int kNewtonSteps = 2;

// The inverse Mills ratio phi(x) / Phi(x), the derivative of log Phi; with
// log Phi(x) into *logPhi when asked for, from the same erfc.
double Mills(double x, double* logPhi = nullptr) {
  const double density = std::exp(-0.5 * x * x - kLogSqrt2Pi);
  if (x > -35) {
    const double P = 0.5 * std::erfc(-x * M_SQRT1_2);
    if (logPhi != nullptr) *logPhi = std::log(P);
    return density / P;
  }
  const double far = util::LogNormalCdf(x);
  if (logPhi != nullptr) *logPhi = far;
  return std::exp(-0.5 * x * x - kLogSqrt2Pi - far);
}

double LogNormal(double a, double var) {
  return -0.5 * a * a / var - 0.5 * std::log(var) - kLogSqrt2Pi;
}

}  // namespace

Eigen::Index Kova::SignedObservations(Eigen::Index i) {
  std::vector<int>& on = mBlock.mSigned;
  on.clear();
  // Which categorical response, and which stage, the row is.
  int response = -1, stage = 0;
  for (Eigen::Index g = 0; g < mCategoryRows.rows(); ++g) {
    if (i >= mCategoryRows(g, 1) && i < mCategoryRows(g, 2)) {
      response = static_cast<int>(g);
      stage = static_cast<int>(i - mCategoryRows(g, 1));
    }
  }
  for (Eigen::Index j = 0; j < mnObservations; ++j) {
    if (mKeep(j) == 0 || mYMask(i, j) != 0) continue;
    double sign = 0;
    if (response < 0) {
      sign = mData(i, j) == 1 ? 1 : -1;
    } else {
      // Label L passes the stages before it and stops at its own.
      const int L = static_cast<int>(mCategories(response, j));
      sign = stage < L ? 1 : stage == L ? -1 : 0;
    }
    if (sign == 0) continue;
    mBlock.mSign(static_cast<Eigen::Index>(on.size())) = sign;
    on.push_back(static_cast<int>(j));
  }
  return static_cast<Eigen::Index>(on.size());
}

void Kova::SampleProbitInclusion(int nLatent, int nH, int withPib2) {
  KovaResult& c = mCurrent;
  const int K = nH + mnResponses + nLatent;
  const Eigen::Index probitRows = mnResponses - mnSurvival - mnContinuous;
  BeginUpdate(streams::kProbitInclusion);
  for (Eigen::Index i = 0; i < probitRows; ++i) {
    // Each row its own substream, as the rows are independent given the factors.
    OpenBlock(streams::kProbitInclusion, static_cast<std::uint64_t>(i));
    const Eigen::Index N = SignedObservations(i);
    if (N == 0) continue;
    auto sign = mBlock.mSign.head(N);
    auto others = mBlock.mOthers.head(N);
    auto f = mBlock.mFactor.head(N);
    // The whole linear predictor on the informative observations.
    for (Eigen::Index e = 0; e < N; ++e)
      others(e) = c.mA.row(i).head(K).dot(c.mF.col(mBlock.mSigned[static_cast<std::size_t>(e)]).head(K));
    auto logLikelihood = [&](double a) {
      double sum = 0;
      for (Eigen::Index e = 0; e < N; ++e) sum += util::LogNormalCdf(sign(e) * (others(e) + a * f(e)));
      return sum;
    };
    for (int l = nH; l < K; ++l) {
      if (GetBMask(static_cast<int>(i), l, nH, 0) != 2) continue;
      const double tau = c.mTau(l);
      const double rho = c.mPib(l);
      if (!(tau > 0)) continue;
      const double a = c.mA(i, l);
      for (Eigen::Index e = 0; e < N; ++e) {
        f(e) = c.mF(l, mBlock.mSigned[static_cast<std::size_t>(e)]);
        others(e) -= a * f(e);
      }
      const double prior = mPrior.LoadingInclusion(rho, withPib2);
      // A death would leave the column empty; a birth needs odds above 0.
      const bool onlyOne = a != 0 && (c.mA.col(l).array() != 0).count() == 1;
      if (prior > 0 && prior < 1 && !onlyOne) {
        const double logOdds = KovaPrior::LogOdds(prior);
        // The first Newton step starts at 0, where log L is wanted too.
        double mean = 0, precision = 1 / tau, atZero = 0;
        for (int step = 0; step < kNewtonSteps; ++step) {
          double gradient = -mean / tau, curvature = 1 / tau;
          for (Eigen::Index e = 0; e < N; ++e) {
            const double x = sign(e) * (others(e) + mean * f(e));
            double logPhi = 0;
            const double lambda = Mills(x, step == 0 ? &logPhi : nullptr);
            atZero += logPhi;
            gradient += sign(e) * f(e) * lambda;
            curvature += f(e) * f(e) * lambda * (x + lambda);
          }
          precision = curvature;
          mean += gradient / curvature;
        }
        const double proposalVar = kSpread / precision;
        // log of [L(a) N(a; 0, tau) O] / [L(0) q(a)] for a in the slab.
        auto logRatio = [&](double x) {
          return logLikelihood(x) - atZero + LogNormal(x, tau) + logOdds -
                 LogNormal(x - mean, proposalVar);
        };
        const double u = mUniform.Next();
        if (a == 0) {
          const double proposed = mean + std::sqrt(proposalVar) * mNormal.Next();
          if (std::log(u) < logRatio(proposed)) c.mA(i, l) = proposed;
        } else if (std::log(u) < -logRatio(a)) {
          c.mA(i, l) = 0;
        }
      }
      if (withPib2) c.mPib2(i, l) = mPrior.SamplePiIJ(l, c.mA(i, l), rho);
      others += c.mA(i, l) * f;
    }
  }
}

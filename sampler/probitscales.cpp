// The scale move of a probit row: its latent values and loadings times one
// factor g > 0.
//
// Why. A probit row's loadings are drawn given its latent values z and z
// given the loadings; with a strong effect the labels hold z far from 0,
// each draw of z then pins the loadings, and the pair moves by a small step
// a sweep along the direction that scales both. Only the latent values'
// unit variance fixes that scale, and the alternation crosses it slowly.
//
// The move (a marginal augmentation, or parameter expansion, of the probit
// link: Liu and Wu 1999, van Dyk and Meng 2001). Scaling (z, a) by g keeps
// every label's sign, so the labels' likelihood does not change; with N the
// latent values of kept observations, d the non-zero loadings of the row,
// each a zero-mean normal a priori (the intercept's N(0, v), a slab's
// N(0, tau_l), the row's own factor's half-normal), the target times the
// Jacobian g^(N + d) against the group's Haar measure dg / g is
//   g^(N + d - 1) exp(-g^2 Q / 2),
//   Q = sum_j (z_j - a'f_j)^2 + sum over non-zero a_l of a_l^2 / v_l,
// so u = g^2 ~ Gamma((N + d) / 2, rate Q / 2): an exact draw, which leaves
// the posterior as it is. The pattern of zeros, and with it rho and pi,
// stays. Held-out observations are predicted, not fitted, and stay. Not
// under the g-prior (the factors' prior precision holds the loadings) or
// the inverse-Wishart prior (the row's own loading is fixed at 1). Cost
// O(n K) per probit row.
#include <cmath>

#include "sampler/kova.h"

void Kova::SampleProbitScales(int nLatent, int nH) {
  ForgetDataFactorProduct();
  KovaResult& c = mCurrent;
  const Eigen::Index K = nH + mnResponses + nLatent, n = mnObservations;
  const Eigen::Index probitRows = mnResponses - mnSurvival - mnContinuous;
  BeginUpdate(streams::kProbitScales);
  for (Eigen::Index i = 0; i < probitRows; ++i) {
    OpenBlock(streams::kProbitScales, static_cast<std::uint64_t>(i));
    // The intercept's prior must be centred at 0 for the scale to leave it
    // a normal in g.
    if (nH > 0 && mPrior.GetPriorMean(static_cast<int>(i)) != 0) continue;
    mRowWork.noalias() = c.mF.topRows(K).transpose() * c.mA.row(i).head(K).transpose();
    double Q = 0, N = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
      if (mKeep(j) == 0) continue;
      const double r = c.mZ(i, j) - mRowWork(j);
      Q += r * r;
      N += 1;
    }
    bool priorsKnown = true;
    for (Eigen::Index l = 0; l < K; ++l) {
      const double a = c.mA(i, l);
      if (a == 0) continue;
      const double v = l == 0 && nH > 0 ? mPrior.GetPriorVar(static_cast<int>(i)) : c.mTau(l);
      if (!(v > 0)) {
        priorsKnown = false;
        break;
      }
      Q += a * a / v;
      N += 1;
    }
    if (!priorsKnown || N == 0 || !(Q > 0)) continue;
    // g^2 ~ Gamma((N + d) / 2, rate Q / 2)
    Gamma gamma(0.5 * N);
    const double u = gamma.Next() / (0.5 * Q);
    const double g = std::sqrt(u);
    if (!(g > 0) || !std::isfinite(g)) continue;
    for (Eigen::Index j = 0; j < n; ++j)
      if (mKeep(j) != 0) c.mZ(i, j) *= g;
    c.mA.row(i) *= g;
    mRowNorm(i) *= u;
  }
}

// Two moves along lines where the likelihood does not change, which the
// factor and loadings updates, each given the other, cross slowly.
//
// The shift move: a factor row and every row's intercept moved together.
//
// Why. With an intercept column, adding d to factor t on every kept
// observation and taking a_it d from every row's intercept leaves every
// product A F, and so the likelihood, exactly as it was. Along that line
// only the priors change: the factors' and the intercepts'. The factor
// update sees the intercepts fixed and the loadings update the factors
// fixed, so each moves the factor's mean by about its small conditional
// spread, while the line is as long as the prior of that mean (1 / sqrt(n)
// for n observations). The intercepts of rows with large loadings, the
// responses' above all, then mix slowly.
//
// The move draws d from its exact conditional (a translation has Jacobian
// 1, so the conditional is the target along the line). With the atoms h of
// the factor distribution (every kept observation its own without the
// mixture; held-out observations are predicted, not fitted, and stay), N of
// them, their prior N(0, Omega^-1) (Omega = I for the standard base,
// Sigma^-1 under the inverse-Wishart prior), and intercept priors
// N(mu_i, v_i) (and the intercept's design row 1; another constant h
// divides the intercepts' change, a_it d / h):
//   log p(d) = -1/2 sum_h (lambda_h + d e_t)' Omega (lambda_h + d e_t)
//              - 1/2 sum_i (a_i0 - a_it d - mu_i)^2 / v_i + const,
// normal with precision N Omega_tt + sum_i a_it^2 / v_i and mean
// (-(Omega sum_h lambda_h)_t + sum_i a_it (a_i0 - mu_i) / v_i) over it.
// Each factor row in turn, so the later ones see the earlier shifts.
//
// Under the g-prior the factors' prior precision depends on the loadings;
// this move is not made there. Cost O(m K^2 + n K) per sweep.
#include <cmath>

#include "sampler/keptgroups.h"
#include "sampler/kova.h"
#include "util/products.h"

using sampler_groups::CountKept;

void Kova::SampleFactorShifts(int nLatent, int nH, bool mixture, bool wishart) {
  BeginUpdate(streams::kFactorShifts);
  if (nH < 1 || mnObservations == 0) return;
  KovaResult& c = mCurrent;
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index n = mnObservations, m = mnRows;
  const Eigen::Index Kp = mnResponses + nLatent;
  if (Kp < 1) return;
  if (wishart)
    sampler_groups::InvertCovariance(c.mT, s.mSigma, s.mOmega, "Factor shift update");

  // The intercept's design row must be one constant on the kept
  // observations for the shift to leave the fit as it is.
  double one = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    if (mKeep(j) == 0) continue;
    if (one == 0) one = c.mF(0, j);
    if (c.mF(0, j) != one) return;
  }
  if (one == 0) return;

  // The sum of the atoms: each kept observation's factors weighed by one
  // over the size of its group.
  const double atoms = CountKept(mKeep, mDP, mixture, s.mGroup, s.mCount);
  if (atoms == 0) return;
  auto sum = s.mCross.head(Kp);
  sum.setZero();
  for (Eigen::Index j = 0; j < n; ++j) {
    if (mKeep(j) == 0) continue;
    const double weight = 1 / s.mCount(s.mGroup[j]);
    sum.noalias() += weight * c.mF.col(j).segment(nH, Kp);
  }

  // The loadings by columns, and the intercepts with their priors, so that
  // each column's pass over the rows reads contiguous numbers.
  auto columns = ShiftColumns(Kp);
  columns = c.mA.middleCols(nH, Kp);
  s.mIntercept = c.mA.col(0);
  // With the rows weighed by 1 / sqrt(v_i) the sums below are products.
  for (Eigen::Index i = 0; i < m; ++i) {
    s.mInvVar(i) = 1 / std::sqrt(mPrior.GetPriorVar(static_cast<int>(i)));
    s.mPriorMean(i) = mPrior.GetPriorMean(static_cast<int>(i));
  }
  // A process's copies of the response rows are the first process's to count.
  s.mInvVar.head(OwnFrom()).setZero();
  // The row sums the shifts need, before any of them: M = A' V^-1 A and
  // u = A' V^-1 (a_0 - mu); the intercepts after the shifts d_s of the
  // columns before t enter column t's sum as u_t - sum_s M_ts d_s / h. So
  // the moves of all columns need one sum over the rows (over the
  // processes, when they share the rows), whatever the order of the moves.
  const Eigen::Index Mn = Kp * Kp;
  Eigen::Map<Matrix> M(mShareBuffer.data(), Kp, Kp);
  Eigen::Map<Eigen::VectorXd> u(mShareBuffer.data() + Mn, Kp);
  columns.array().colwise() *= s.mInvVar.array();
  s.mPriorMean = (s.mIntercept - s.mPriorMean).cwiseProduct(s.mInvVar);
  u.noalias() = columns.transpose() * s.mPriorMean;
  products::Product(M, columns.transpose(), columns);
  SumOverRows(mShareBuffer.data(), Mn + Kp);
  // Each column's shift over h, d_t / h.
  auto shift = s.mCoef.head(Kp);
  for (Eigen::Index t = 0; t < Kp; ++t) {
    const double omega = wishart ? s.mOmega(t, t) : 1.0;
    const double precision = atoms * omega + M(t, t) / (one * one);
    const double moved = t > 0 ? M.row(t).head(t).dot(shift.head(t)) : 0.0;
    const double linear = (wishart ? -s.mOmega.row(t).dot(sum.transpose()) : -sum(t)) +
                          (u(t) - moved) / one;
    const double d = linear / precision + mNormal.Next() / std::sqrt(precision);
    for (Eigen::Index j = 0; j < n; ++j)
      if (mKeep(j) != 0) c.mF(nH + t, j) += d;
    ProductRowShifted(nH + t, d);
    shift(t) = d / one;
    sum(t) += atoms * d;
  }
  s.mIntercept.noalias() -= c.mA.middleCols(nH, Kp) * shift;
  c.mA.col(0) = s.mIntercept;
}

// The scale move: factor row t times c on the kept observations (each atom
// of the mixture once), its column of loadings over c and the column's slab
// variance tau over c^2. Every product A F stays. With N atoms, S the sum
// of their squared values of factor t, n_t loadings in the column (the
// diagonal one among them: its positive half-normal prior scales as the
// others), and tau's inverse-gamma prior with shape alpha and scale beta,
// the target times the Jacobian c^(N - n_t - 2) against the group's Haar
// measure dc / c is
//   exp(-c^2 S / 2) c^(n_t) c^(2 alpha + 2) exp(-beta c^2 / tau) c^(N - n_t - 3),
// so u = c^2 ~ Gamma((N + 2 alpha) / 2, rate S / 2 + beta / tau): an exact
// draw. Only for the standard normal base: the inverse-Wishart prior holds
// the diagonal loadings at 1, which fixes the scale, and the g-prior has its
// own scale move.
void Kova::SampleFactorScales(int nLatent, int nH, bool mixture) {
  BeginUpdate(streams::kFactorScales);
  if (mnObservations == 0) return;
  KovaResult& c = mCurrent;
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index n = mnObservations;
  const Eigen::Index Kp = mnResponses + nLatent;
  const double atoms = CountKept(mKeep, mDP, mixture, s.mGroup, s.mCount);
  if (atoms == 0) return;
  for (Eigen::Index t = 0; t < Kp; ++t) {
    const Eigen::Index k = nH + t;
    const double tau = c.mTau(k);
    s.mScale(t) = 1;
    if (!(tau > 0)) continue;  // an emptied column
    double S = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
      if (mKeep(j) == 0) continue;
      S += c.mF(k, j) * c.mF(k, j) / s.mCount(s.mGroup[j]);
    }
    const double shape = 0.5 * atoms + mPrior.mTauA(k);
    const double rate = 0.5 * S + mPrior.mTauB(k) / tau;
    Gamma gamma(shape);
    const double scale = std::sqrt(gamma.Next() / rate);
    s.mScale(t) = scale > 0 && std::isfinite(scale) ? scale : 1.0;
    for (Eigen::Index j = 0; j < n; ++j)
      if (mKeep(j) != 0) c.mF(k, j) *= s.mScale(t);
    ProductRowScaled(k, s.mScale(t));
    c.mTau(k) = tau / (s.mScale(t) * s.mScale(t));
  }
  // Every column's loadings at once, row by row.
  c.mA.middleCols(nH, Kp).array().rowwise() /= s.mScale.head(Kp).transpose().array();
}

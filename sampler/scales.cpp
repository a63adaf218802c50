// The scale move of the g-prior columns. The likelihood depends on the
// loadings and factors through A F only, and the g-prior factor update is
// equivariant under (A, F) -> (A D, D^-1 F) for diagonal D, so neither pins
// the split of scale between a column and its factor row. The loading
// fixed at 1 should; but the loadings update regresses on factors the
// g-prior has just shrunk by n_g / (n_g + g), and with tau following the
// loadings nothing pulls them back: sweep after sweep the free loadings
// grow and the factor row shrinks, until A' Psi^-1 A is numerically
// singular.
//
// The loadings and psi updates treat the factors' prior as if it did not
// depend on them; this move puts back, for the scale, what that leaves out.
// It updates c in (a_il, f_l, tau_l) -> (a_il / c, c f_l, tau_l / c^2)
// (every free loading of column l and every atom; the fixed loading a_rl = 1
// stays) by one slice-sampling step from c = 1 on its conditional under the
// joint density of the g-prior model, with the Haar measure dc / c of the
// scaling group (parameter expansion, Liu and Wu 1999), so it leaves that
// density unchanged. With t = c - 1 the terms of log p(w), w = log c, are:
//   slab of the free loadings, with their Jacobian:  cancel
//   tau's IG(a, b) prior, with its Jacobian:         2 a w - (b / tau) c^2
//   likelihood of row r:                             -(t^2 S - 2 t E) / (2 psi_r)
//   g-prior of the G atoms, with their Jacobian:     (G / 2) log det ratio
//                                                    - g (2 t P + t^2 R) / (2 psi_r)
// The atoms' quadratic forms change only through row r; det ratio is
// |Q(c)| c^2 / |Q|, a quadratic in t by the determinant lemma for the
// rank-two change of row r. Without a fixed loading only tau's terms are
// left and the move takes tau / c^2 towards tau's prior: such a column's
// scale is not something the data can tell.
#include <cmath>
#include <limits>

#include "sampler/kova.h"

namespace {

// One slice-sampling update from 0 (Neal 2003): a randomly placed interval
// of width 1 (in log c), stepped out by at most kMaxSteps widths, then
// shrunk towards 0 until a point above the slice comes up.
template <class LogDensity>
double SliceStep(const LogDensity& logp, Uniform& uniform) {
  const int kMaxSteps = 64;
  const double y = logp(0.0) + std::log(uniform.Next());
  double lo = -uniform.Next(), hi = lo + 1;
  int left = static_cast<int>(kMaxSteps * uniform.Next()), right = kMaxSteps - 1 - left;
  for (; left > 0 && logp(lo) > y; --left) lo -= 1;
  for (; right > 0 && logp(hi) > y; --right) hi += 1;
  for (;;) {
    const double x = lo + uniform.Next() * (hi - lo);
    if (logp(x) > y) return x;
    (x < 0 ? lo : hi) = x;
  }
}

}  // namespace

double Kova::ScaleConditional::LogDensity(double w) const {
  const double c = std::exp(w), t = std::expm1(w);
  double v = 2 * tauShape * w - tauRate * c * c;
  if (anchored) {
    const double ratio = 1 + (2 * t * beta + t * t * gamma) / psi +
                         t * t * (beta * beta - alpha * gamma) / (psi * psi);
    if (!(ratio > 0)) return -std::numeric_limits<double>::infinity();
    v += -(t * t * S - 2 * t * E) / (2 * psi) + 0.5 * atoms * std::log(ratio) -
         g * (2 * t * P + t * t * R) / (2 * psi);
  }
  return v;
}

bool Kova::ColumnScaleConditional(int nH, Eigen::Index k, const Matrix& Q, ScaleConditional& out) {
  const KovaResult& c = mCurrent;
  const Eigen::Index Kp = Q.rows();
  const int l = nH + static_cast<int>(k);
  auto A = c.mA.middleCols(nH, Kp);
  auto F = c.mF.middleRows(nH, Kp);
  out = ScaleConditional();
  if (!(c.mTau(l) > 0)) return false;  // an emptied column
  mLoad.mFKept = F.row(k).transpose().cwiseProduct(mKeep);
  const double S = mLoad.mFKept.squaredNorm();
  if (S == 0) return false;
  out.tauShape = mPrior.mTauA(l);
  out.tauRate = mPrior.mTauB(l) / c.mTau(l);
  out.g = c.mG(0);
  int r = -1;
  for (int i = 0; i < mnRows && r < 0; ++i)
    if (GetBMask(i, l, nH, 0) == 1) r = i;
  if (r < 0) return true;

  out.anchored = true;
  out.r = r;
  out.S = S;
  ResidualRow(r);
  out.E = mRowWork.dot(mLoad.mFKept);
  out.psi = c.mPsi(r);
  out.atoms = mDP.mnGroups - mDP.mnHeldOut;
  for (int h = 0; h < mDP.mnGroups; ++h) {
    if (mKeep(mDP.mGroups[h][0]) == 0) continue;  // a held-out observation's
    const auto lambda = F.col(mDP.mGroups[h][0]);
    out.P += A.row(r).dot(lambda.transpose()) * lambda(k);
    out.R += lambda(k) * lambda(k);
  }
  mMix.mOpen.compute(Q);
  if (!Factorised(mMix.mOpen)) return false;
  mMix.mV = A.row(r).transpose();
  mMix.mOpen.solveInPlace(mMix.mV);
  out.alpha = A.row(r).dot(mMix.mV.transpose());
  out.beta = mMix.mV(k);
  mMix.mV.setZero();
  mMix.mV(k) = 1;
  mMix.mOpen.solveInPlace(mMix.mV);
  out.gamma = mMix.mV(k);
  return true;
}

void Kova::SampleColumnScales(int nLatent, int nH, int inverseWishart) {
  ForgetDataFactorProduct();
  BeginUpdate(streams::kColumnScales);
  KovaResult& c = mCurrent;
  const Eigen::Index Kp = mnResponses + nLatent;
  if (Kp < 1) return;
  auto A = c.mA.middleCols(nH, Kp);
  auto F = c.mF.middleRows(nH, Kp);
  FormFactorPrecision(nH, Kp, mMix.mQ);
  auto W = FactorW(Kp);
  ScaleConditional cond;
  for (Eigen::Index k = 0; k < Kp; ++k) {
    if (!ColumnScaleConditional(nH, k, mMix.mQ, cond)) continue;
    // Under the inverse-Wishart setting a column without a fixed loading
    // keeps its tau as it is: there is no tau to expand with.
    if (inverseWishart && !cond.anchored) continue;
    const double w = SliceStep([&cond](double x) { return cond.LogDensity(x); }, mUniform);
    const double scale = std::exp(w);
    const int l = nH + static_cast<int>(k);
    // Row r's product gains (c - 1) f_l; every other row's stays.
    for (int i = 0; i < mnRows; ++i)
      if (i != cond.r) A(i, k) /= scale;
    F.row(k) *= scale;
    c.mTau(l) /= scale * scale;
    if (cond.anchored && mPsiQCurrent) mPsiQ(cond.r) = ResidualRowSquares(cond.r);
    // Q's row and column k follow the moved column.
    W.row(k) = A.col(k).transpose().cwiseProduct(mFact.mInvPsi.transpose());
    mMix.mQ.row(k).noalias() = W.row(k) * A;
    mMix.mQ.col(k) = mMix.mQ.row(k).transpose();
  }
}

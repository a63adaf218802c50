// The Gaussian factor update: every observation's non-design factor vector
// from its normal conditional under a standard normal prior.
#include "sampler/kova.h"
#include "util/error.h"

void Kova::FormFactorStatistics(int nH, Eigen::Index Kp, Matrix& Q) {
  const KovaResult& c = mCurrent;
  auto A = c.mA.middleCols(nH, Kp);
  auto F = c.mF.middleRows(nH, Kp);
  mInvPsi = c.mPsi.cwiseInverse();
  mFW.noalias() = A.transpose() * mInvPsi.asDiagonal();
  Q.noalias() = mFW * A;
  // b_j = W (r_j + A f_j) = W r_j + Q f_j for every observation at once.
  mFB.noalias() = mFW * mResidual;
  mFB.noalias() += Q * F;
}

void Kova::SampleF(int nLatent, int nH) {
  KovaResult& c = mCurrent;
  const Eigen::Index Kp = mnResponses + nLatent;
  const Eigen::Index n = mnObservations;
  if (Kp < 1) return;
  auto A = c.mA.middleCols(nH, Kp);
  auto F = c.mF.middleRows(nH, Kp);

  // S = I + A' Psi^-1 A, factorised once per sweep.
  FormFactorStatistics(nH, Kp, mFS);
  mFS.diagonal().array() += 1.0;
  mFChol.compute(mFS);
  if (mFChol.info() != Eigen::Success)
    Fail("Factor update failed: the factors' posterior precision is not positive definite");

  // f_j ~ N(S^-1 b_j, S^-1): with S = L L', f_j = L'^-1 (L^-1 b_j + z_j).
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index k = 0; k < Kp; ++k) mFZ(k, j) = mNormal.Next();
  mFChol.matrixL().solveInPlace(mFB);
  mFB += mFZ;
  mFChol.matrixU().solveInPlace(mFB);

  // The residual follows the change of the factors, held-out columns too.
  mFZ = F - mFB;
  F = mFB;
  mResidual.noalias() += A * mFZ;
}

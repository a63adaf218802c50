// Idiosyncratic variances: 1/psi_i ~ Gamma((n_kept + a)/2, rate (Q_i + b)/2).
#include "sampler/kova.h"

void Kova::SamplePsi() {
  KovaResult& c = mCurrent;
  const int m = mnRows;
  const int nFixed = mnResponses - mnSurvival - mnContinuous;
  mPrior.InitGammaPsi(mnObservations - mnExcluded);
  // Held-out columns of the residual are not data: only kept ones count.
  if (mnExcluded == 0) {
    mPsiQ = mResidual.rowwise().squaredNorm();
  } else {
    for (int i = 0; i < m; ++i)
      mPsiQ(i) = mResidual.row(i).cwiseProduct(mKeep.transpose()).squaredNorm();
  }
  for (int i = 0; i < m; ++i) {
    const double Q = i < nFixed ? 0.0 : mPsiQ(i);
    c.mPsi(i) = mPrior.SamplePsi(Q, i);
  }
}

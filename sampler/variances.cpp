// Idiosyncratic variances: 1/psi_i ~ Gamma((n_kept + a)/2, rate (Q_i + b)/2).
#include "sampler/kova.h"

void Kova::SamplePsi() {
  KovaResult& c = mCurrent;
  const int m = mnRows;
  const int nFixed = mnResponses - mnSurvival - mnContinuous;
  mPrior.InitGammaPsi(mnObservations - mnExcluded);
  // Held-out columns of the residual are not data: only kept ones count.
  // The loadings update leaves the sums of the current state; anything else
  // (a lone call) gets them from the rows.
  if (!mPsiQCurrent)
    for (int i = 0; i < m; ++i) mPsiQ(i) = ResidualRowSquares(i);
  mPsiQCurrent = false;
  BeginUpdate(streams::kVariances);
  for (int i = 0; i < m; ++i) {
    if (i % streams::kBlockRows == 0)
      OpenBlock(streams::kVariances, static_cast<std::uint64_t>(i / streams::kBlockRows));
    const double Q = i < nFixed ? 0.0 : mPsiQ(i);
    c.mPsi(i) = mPrior.SamplePsi(Q, i);
  }
}

// Idiosyncratic variances: 1/psi_i ~ Gamma((n_kept + a)/2, rate (Q_i + b)/2).
#include <algorithm>

#include "sampler/kova.h"

void Kova::SamplePsi() {
  KovaResult& c = mCurrent;
  const Eigen::Index m = mnRows;
  const int nFixed = mnResponses - mnSurvival - mnContinuous;
  mPrior.InitGammaPsi(mnObservations - mnExcluded);
  // Held-out columns of the residual are not data: only kept ones count.
  // The loadings update leaves the sums of the current state; anything else
  // (a lone call) gets them from the rows.
  const bool fresh = !mPsiQCurrent;
  mPsiQCurrent = false;
  BeginUpdate(streams::kVariances);
  // A row's psi depends on its own sum alone: a substream per block of rows,
  // on whichever row thread takes the block.
  ForRowBlocks(OwnBlocks(),
               [&](Eigen::Index b, int thread) {
                 const Eigen::Index i0 = OwnFrom() + b * streams::kBlockRows;
                 const Eigen::Index end = std::min<Eigen::Index>(m, i0 + streams::kBlockRows);
                 Array1D<double>& work = mThreadRow[static_cast<std::size_t>(thread)];
                 if (fresh)
                   for (Eigen::Index i = i0; i < end; ++i) mPsiQ(i) = ResidualRowSquares(i, work);
                 OpenBlock(streams::kVariances, RowBlockWord(b));
                 for (Eigen::Index i = i0; i < end; ++i) {
                   const double Q = i < nFixed ? 0.0 : mPsiQ(i);
                   c.mPsi(i) = mPrior.SamplePsi(Q, static_cast<int>(i));
                 }
               });
  if (mShare && mnResponses > 0) ShareResponseRows(false);
}

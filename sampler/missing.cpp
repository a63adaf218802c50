// Imputation of masked X values from their normal conditional.
#include <cmath>

#include "sampler/kova.h"

void Kova::SampleX(int, int) {
  if (!mbXMask) return;
  KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses;
  const Eigen::Index p = mnRows - q;
  // Observed entries are the data and their residual already equals data
  // minus fit, so only masked entries need work (held-out ones too: their
  // factors are predicted from their X).
  c.mX = mData.bottomRows(p);
  for (const auto& entry : mMaskedX) {
    const int r = entry.first, j = entry.second;
    const int i = static_cast<int>(q) + r;
    const double mu = Fitted(i, j);
    // x_ij ~ N(a_i' f_j, psi_i)
    const double x = mu + std::sqrt(c.mPsi(i)) * mNormal.Next();
    c.mX(r, j) = x;
    mResidual(i, j) = x - mu;
  }
}

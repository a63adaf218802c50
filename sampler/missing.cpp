// Imputation of masked X values from their normal conditional.
#include <cmath>

#include "sampler/kova.h"

void Kova::SampleX(int, int) {
  if (!mbXMask) return;
  KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses;
  // Only masked entries are drawn (held-out ones too: their factors are
  // predicted from their X). The draw replaces the entry of the data
  // matrix, which holds the current imputation, and of mX, which holds the
  // data elsewhere; the row's squared norm follows it.
  mFT = c.mF.transpose();
  mImputedFinite = true;
  // A substream per block of X rows; the entries come row by row, so a
  // block's entries are one run of its substream.
  BeginUpdate(streams::kMissingX);
  long block = 0;
  for (const auto& entry : mMaskedX) {
    const int r = entry.first, j = entry.second;
    const int i = static_cast<int>(q) + r;
    if (r / streams::kBlockRows != block) {
      block = r / streams::kBlockRows;
      OpenBlock(streams::kMissingX, static_cast<std::uint64_t>(block));
    }
    // x_ij ~ N(a_i' f_j, psi_i)
    const double mu = c.mA.row(i).dot(mFT.row(j));
    const double x = mu + std::sqrt(c.mPsi(i)) * mNormal.Next();
    if (!std::isfinite(x)) mImputedFinite = false;
    double& y = mData(i, j);
    mRowNorm(i) += mKeep(j) * (x * x - y * y);
    y = x;
    c.mX(r, j) = x;
  }
}

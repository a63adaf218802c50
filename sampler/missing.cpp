// Imputation of masked X values from their normal conditional.
#include <cmath>

#include "sampler/kova.h"

namespace {

// Entries fetched ahead of the one being drawn.
constexpr std::size_t kAhead = 32;

}  // namespace

void Kova::SampleX(int, int) {
  ForgetDataFactorProduct();
  if (!mbXMask) return;
  KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses;
  // Only masked entries are drawn (held-out ones too: their factors are
  // predicted from their X). The draw replaces the entry of the data
  // matrix, which holds the current imputation, and of mX, which holds the
  // data elsewhere; the row's squared norm follows it.
  mFT = c.mF.transpose();
  // A substream per block of X rows; the entries come row by row, so a
  // block's entries are one run of its substream, on whichever row thread
  // takes the block. A block writes its own rows and its own flag only.
  BeginUpdate(streams::kMissingX);
  const Eigen::Index blocks =
      mMaskedXBlock.empty() ? 0 : static_cast<Eigen::Index>(mMaskedXBlock.size()) - 1;
  ForRowBlocks(blocks, [&](Eigen::Index b, int) {
    const std::size_t from = mMaskedXBlock[static_cast<std::size_t>(b)];
    const std::size_t to = mMaskedXBlock[static_cast<std::size_t>(b) + 1];
    bool finite = true;
    // Opened even without an entry, so that the chain's thread ends the pass
    // in the last block's substream however the blocks were shared.
    OpenBlock(streams::kMissingX, RowBlockWord(b));
    for (std::size_t e = from; e < to; ++e) {
      // The entries lie a few cache lines apart across a matrix far larger
      // than the caches, each line read and written once: fetched a few
      // entries ahead, their misses overlap instead of stalling each draw.
      if (e + kAhead < to) {
        const int ra = mMaskedX[e + kAhead].first, ja = mMaskedX[e + kAhead].second;
        __builtin_prefetch(&mData(q + ra, ja), 1);
        __builtin_prefetch(&c.mX(ra, ja), 1);
      }
      const int r = mMaskedX[e].first, j = mMaskedX[e].second;
      const Eigen::Index i = q + r;
      // x_ij ~ N(a_i' f_j, psi_i)
      const double mu = c.mA.row(i).dot(mFT.row(j));
      const double x = mu + std::sqrt(c.mPsi(i)) * mNormal.Next();
      if (!std::isfinite(x)) finite = false;
      double& y = mData(i, j);
      mRowNorm(i) += mKeep(j) * (x * x - y * y);
      y = x;
      c.mX(r, j) = x;
    }
    mBlockFinite[static_cast<std::size_t>(b)] = finite;
  });
  mImputedFinite = true;
  for (const char finite : mBlockFinite) mImputedFinite = mImputedFinite && finite;
}

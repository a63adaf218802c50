// The Gaussian factor update: every observation's non-design factor vector
// from its normal conditional under a standard normal prior.
#include <algorithm>

#include "sampler/kova.h"
#include "util/error.h"
#include "util/products.h"

namespace {

// Below this share of loadings in, W Y costs less as a sum of scaled rows of
// Y than as a dense product (measured: 0.6 to 0.8 of the product's time at a
// fifth, about even at this share).
constexpr double kSparseShare = 0.3;

// Blocks of Y for the dense W Y: 256 x 64 numbers, 128 KB, is the most
// Eigen packs on the stack rather than on the heap.
constexpr Eigen::Index kProductRows = 256, kProductCols = 64;

}  // namespace

void Kova::FormFactorPrecision(int nH, Eigen::Index Kp, Matrix& Q) {
  auto A = mCurrent.mA.middleCols(nH, Kp);
  mFact.mInvPsi = mCurrent.mPsi.cwiseInverse();
  // A process's copies of the response rows are the first process's to count.
  mFact.mInvPsi.head(OwnFrom()).setZero();
  auto W = FactorW(Kp);
  W.noalias() = A.transpose() * mFact.mInvPsi.asDiagonal();
  products::Product(Q, W, A);
}

void Kova::FormFactorStatistics(int nH, Eigen::Index Kp, Matrix& Q) {
  const KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses;
  FormFactorPrecision(nH, Kp, Q);
  const auto W = FactorW(Kp);
  // b_j = W (y_j - A_H h_j), the data less the design part, for every
  // observation at once.
  const Array2D<double>& Z = mResponsesAtData ? mData : c.mZ;
  const auto A = c.mA.middleCols(nH, Kp);
  if ((A.array() != 0).count() < kSparseShare * static_cast<double>(A.size())) {
    // W has the loadings' zeros: one scaled row of Y per loading that is in.
    mFact.mFB.setZero();
    for (Eigen::Index i = 0; i < mnRows; ++i) {
      const auto y = (i < q ? Z : mData).row(i);
      for (Eigen::Index k = 0; k < Kp; ++k)
        if (A(i, k) != 0) mFact.mFB.row(k).noalias() += W(k, i) * y;
    }
  } else {
    // In blocks of Y: all of Y in one product runs about a third slower
    // than the same work in blocks whose packed copy stays in cache.
    if (q > 0) mFact.mFB.noalias() = W.leftCols(q) * Z.topRows(q);
    else mFact.mFB.setZero();
    const Eigen::Index n = mnObservations;
    for (Eigen::Index i = q; i < mnRows; i += kProductRows) {
      const Eigen::Index rows = std::min(kProductRows, mnRows - i);
      for (Eigen::Index j = 0; j < n; j += kProductCols) {
        const Eigen::Index cols = std::min(kProductCols, n - j);
        mFact.mFB.middleCols(j, cols).noalias() +=
            W.middleCols(i, rows) * mData.block(i, j, rows, cols);
      }
    }
  }
  if (nH > 0) {
    // In blocks: A's design columns are strided, and a product of all m
    // of them would copy them to the heap first.
    products::Product(mFact.mFWH, W, c.mA.leftCols(nH));
    mFact.mFB.noalias() -= mFact.mFWH * c.mF.topRows(nH);
  }
  // Q and every b_j are sums over the rows: with the rows shared, one sum
  // of both over the processes, O(nK) numbers whatever the rows.
  if (mShare) {
    const Eigen::Index nb = mFact.mFB.size(), nq = Q.size();
    std::copy(mFact.mFB.data(), mFact.mFB.data() + nb, mShareBuffer.data());
    std::copy(Q.data(), Q.data() + nq, mShareBuffer.data() + nb);
    SumOverRows(mShareBuffer.data(), nb + nq);
    std::copy(mShareBuffer.data(), mShareBuffer.data() + nb, mFact.mFB.data());
    std::copy(mShareBuffer.data() + nb, mShareBuffer.data() + nb + nq, Q.data());
  }
}

void Kova::SampleF(int nLatent, int nH) {
  ForgetDataFactorProduct();
  KovaResult& c = mCurrent;
  const Eigen::Index Kp = mnResponses + nLatent;
  const Eigen::Index n = mnObservations;
  if (Kp < 1) return;
  auto F = c.mF.middleRows(nH, Kp);

  // S = I + A' Psi^-1 A, factorised once per sweep.
  FormFactorStatistics(nH, Kp, mFact.mFS);
  mFact.mFS.diagonal().array() += 1.0;
  mFact.mFChol.compute(mFact.mFS);
  if (!Factorised(mFact.mFChol))
    Fail("Factor update failed: the factors' posterior precision is not positive definite");

  // f_j ~ N(S^-1 b_j, S^-1): with S = L L', f_j = L'^-1 (L^-1 b_j + z_j).
  // A substream per block of observations.
  BeginUpdate(streams::kFactors);
  for (Eigen::Index j = 0; j < n; ++j) {
    if (j % streams::kBlockRows == 0)
      OpenBlock(streams::kFactors, static_cast<std::uint64_t>(j / streams::kBlockRows));
    for (Eigen::Index k = 0; k < Kp; ++k) mFact.mFZ(k, j) = mNormal.Next();
  }
  mFact.mFChol.matrixL().solveInPlace(mFact.mFB);
  mFact.mFB += mFact.mFZ;
  mFact.mFChol.matrixU().solveInPlace(mFact.mFB);

  // Kept columns only: a held-out observation's factors are drawn from
  // their predictive at the end of the sweep (PredictHeldOut).
  if (mHeld.mIndex.empty()) {
    F = mFact.mFB;
  } else {
    for (Eigen::Index j = 0; j < n; ++j)
      if (mKeep(j) != 0) F.col(j) = mFact.mFB.col(j);
  }
}

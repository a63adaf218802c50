#include "sampler/kova.h"

Kova::Kova() { Random::SeedFromClock(); }

void Kova::ManageHelperVariables(bool allocate, int) {
  const Eigen::Index m = mnRows, n = mnObservations;
  if (!allocate) {
    for (Array1D<double>* v : {&mBjMean, &mBjVar, &mFRow, &mBjOld, &mKeep, &mFKept, &mRowWork,
                               &mInvPsi, &mPsiQ})
      v->resize(0);
    mChangedRows.resize(0);
    mFW.resize(0, 0);
    mFS.resize(0, 0);
    mFB.resize(0, 0);
    mFZ.resize(0, 0);
    for (Matrix* a : {&mMixQ, &mMixWork, &mMixSigmaInv, &mMixSS}) a->resize(0, 0);
    mMixB.resize(0);
    mMixV.resize(0);
    mAtomObs.clear();
    mAtomQuad.clear();
    mLogWeight.clear();
    mMaskedX.clear();
    mMaskedX.shrink_to_fit();
    return;
  }
  // Allocated buffers of the right size are kept; a refit on a data block
  // of another size gets fresh ones.
  const Eigen::Index Kp = mCurrent.mA.cols() - mH.cols();
  if (mChangedRows.size() == m && mFRow.size() == n && mFW.rows() == Kp) return;
  mBjOld.resize(m);
  mFRow.resize(n);
  mChangedRows.resize(m);
  mBjMean.resize(m);
  mBjVar.resize(m);

  mKeep.resize(n);
  for (Eigen::Index j = 0; j < n; ++j) mKeep(j) = mWeights(j) != 0 ? 1.0 : 0.0;
  mFKept.resize(n);
  mRowWork.resize(n);
  mInvPsi.resize(m);
  mPsiQ.resize(m);
  mFW.resize(Kp, m);
  mFS.resize(Kp, Kp);
  mFB.resize(Kp, n);
  mFZ.resize(Kp, n);
  mMixQ.resize(Kp, Kp);
  mMixWork.resize(Kp, Kp);
  mMixSigmaInv.resize(Kp, Kp);
  mMixSS.resize(Kp, Kp);
  mMixB.resize(Kp);
  mMixV.resize(Kp);
  mAtomObs.assign(n, -1);
  mAtomQuad.assign(n, 0.0);
  mLogWeight.assign(n + 1, 0.0);
  mMaskedX.clear();
  if (mbXMask) {
    for (Eigen::Index r = 0; r < mXMask.rows(); ++r)
      for (Eigen::Index j = 0; j < n; ++j)
        if (mKeep(j) != 0 && mXMask(r, j) > 0)
          mMaskedX.emplace_back(static_cast<int>(r), static_cast<int>(j));
  }
}

void Kova::Save(int withPib2) { mPosterior.Save(withPib2); }

/*
 * Sizes the sampler's working memory, sets its row threads, measures residuals and hands finished
 * results to the output file set. A fit's initialisation first releases the scratch, then sizes it
 * from the loadings, design and weights now held; later calls find it sized and return at once.
 * The residual and row-norm code depends on that sizing, because it reads the 0/1 keep vector and
 * writes into the preallocated row buffers. Saving goes through a file set that is filled first
 * and committed last.
 */
#include "sampler/kova.h"

#include <algorithm>

#include "result/tables.h"
#include "util/resultfiles.h"

Kova::Kova() { Random::SeedFromClock(); }

// With `allocate` false, releases the scratch and returns; otherwise sizes it. The unnamed int is
// ignored: K is read from the columns of mCurrent.mA, so the loadings must have their shape before
// an allocating call. With 3 design columns and 9 columns in mA, Kp is 6. Eigen's resize leaves
// values unset, so only buffers given a value here can be read before they are written.
void Kova::ManageHelperVariables(bool allocate, int) {
  const Eigen::Index m = mnRows, n = mnObservations;
  if (!allocate) {
    for (Array1D<double>* v :
         {&mLoad.mBjMean, &mLoad.mBjVar, &mLoad.mBjOld, &mLoad.mSlabOdds, &mLoad.mSlabProb,
          &mLoad.mSlabMean, &mLoad.mSlabSd, &mKeep, &mLoad.mFKept, &mRowWork, &mFact.mInvPsi,
          &mPsiQ, &mRowNorm})
      v->resize(0);
    for (Array2D<double>* a : {&mLoad.mFK, &mLoad.mP, &mFT}) a->resize(0, 0);
    mLoad.mYKeep.resize(0);
    mLoad.mPColumn.resize(0);
    // The flag must fall with the buffer it vouches for, or a later reader would take an emptied
    // mP as up to date.
    mLoad.mPCurrent = false;
    for (Matrix* a : {&mLoad.mG, &mFact.mFWH}) a->resize(0, 0);
    mPsiQCurrent = false;
    // Clearing a vector keeps its capacity; the shrink that follows is what asks for the memory
    // back.
    mLoad.mColumns.clear();
    mLoad.mColumns.shrink_to_fit();
    mSweepShared.resize(0);
    mFact.mFS.resize(0, 0);
    mFact.mFB.resize(0, 0);
    mFact.mFZ.resize(0, 0);
    for (Matrix* a : {&mMix.mQ, &mMix.mWork, &mMix.mSigmaInv, &mMix.mSS}) a->resize(0, 0);
    mMix.mB.resize(0);
    mMix.mV.resize(0);
    mMix.mAtomObs.clear();
    mMix.mAtomQuad.clear();
    mMix.mAtomDot.resize(0);
    mMix.mAtomRow.resize(0, 0);
    mMix.mBT.resize(0, 0);
    mMix.mLogWeight.clear();
    mMaskedX.clear();
    mMaskedX.shrink_to_fit();
    mMaskedXBlock.clear();
    mBlockFinite.clear();
    mLoad.mBlockTallies.clear();
    mLoad.mBlockTallies.shrink_to_fit();
    mThreadRow.clear();
    mShareBuffer.clear();
    mShareBuffer.shrink_to_fit();
    mShareGathered.clear();
    mShareGathered.shrink_to_fit();
    mShareRows.clear();
    mShareRows.shrink_to_fit();
    mListFrom.clear();
    for (std::vector<int>* v : {&mOwnIn, &mOwnOut}) {
      v->clear();
      v->shrink_to_fit();
    }
    // Assigning a fresh struct drops every buffer in it, including members added later, which need
    // no line of their own here.
    mBlock = ResponseBlockScratch();
    mShear = ShearScratch();
    mHeld = HeldOutScratch();
    return;
  }
  // Allocated buffers of the right size are kept (a sweep calls this too);
  // every fit starts by releasing them, so a fit with other weights or
  // another X mask gets its lists rebuilt here.
  const Eigen::Index K = mCurrent.mA.cols(), nH = mH.cols(), Kp = K - nH;
  const std::size_t threads = static_cast<std::size_t>(RowThreads());
  // These five sizes stand for all the others: rows, observations, non-design factors, all factors
  // and threads. A new buffer that depends on anything else is resized only after a release. The
  // early return also leaves mKeep, the held-out index and the masked list as they were, so
  // changed weights alone are not noticed.
  if (mLoad.mBjOld.size() == m && mKeep.size() == n && mFact.mFS.rows() == Kp &&
      mLoad.mG.rows() == K && mThreadRow.size() == threads)
    return;
  mBlock.mGroup.assign(n, -1);
  mBlock.mFK.resize(K, n);
  for (Array1D<double>* v : {&mBlock.mBeta, &mBlock.mResidual, &mBlock.mDelta, &mBlock.mSign,
                             &mBlock.mOthers, &mBlock.mFactor, &mBlock.mResidual2,
                             &mBlock.mKeptResidual})
    v->resize(n);
  mBlock.mSigned.clear();
  mBlock.mSigned.reserve(n);
  for (Eigen::VectorXd* v : {&mBlock.mCount, &mBlock.mMean, &mBlock.mWeight, &mBlock.mKappa,
                             &mBlock.mGroupResidual, &mBlock.mDraw, &mBlock.mGroupResidual2,
                             &mBlock.mPairBase})
    v->resize(n);
  for (Eigen::VectorXd* v : {&mBlock.mPairDot, &mBlock.mPairDot2}) v->resize(m);
  // The lists of rows on and off a response factor hold every row of a
  // shared fit (as rows of the data file), on every process.
  const Eigen::Index listed = mShare && mnResponses > 0 ? AllRows() : m;
  mBlock.mPairWeight.resize(listed);
  mShareRows.assign(mShare && mnResponses > 0 ? static_cast<std::size_t>(AllRows()) : 0, 0.0);
  mListFrom.assign(mShare ? static_cast<std::size_t>(2 * mShare->Parts() + 1) : 0, 0);
  mOwnIn.clear();
  mOwnIn.reserve(mShare ? m : 0);
  mOwnOut.clear();
  mOwnOut.reserve(mShare ? m : 0);
  mBlock.mYt.resize(mnResponses, n);
  mBlock.mYtWeight.resize(mnResponses, m);
  mBlock.mYtFormed.assign(static_cast<std::size_t>(mnResponses), 0);
  mBlock.mPairCoef.resize(K);
  mBlock.mCoef.resize(K);
  mBlock.mCross.resize(K);
  mBlock.mSums.resize(K, n);
  mBlock.mScaled.resize(K, n);
  mBlock.mGamma.resize(K, K);
  mBlock.mOmega.resize(Kp, Kp);
  mBlock.mIn.clear();
  mBlock.mIn.reserve(K);
  mBlock.mRowsIn.clear();
  mBlock.mRowsIn.reserve(listed);
  mBlock.mRowsOut.clear();
  mBlock.mRowsOut.reserve(listed);
  for (Eigen::VectorXd* v : {&mBlock.mIntercept, &mBlock.mInvVar, &mBlock.mPriorMean}) v->resize(m);
  mBlock.mScale.resize(K);
  mShear.mRows.clear();
  mShear.mRows.reserve(m);
  mShear.mFs.resize(n);
  mSwap.mRows.clear();
  mSwap.mRows.reserve(static_cast<std::size_t>(mnResponses + K));
  mSwap.mV.resize(mnResponses + K, K);
  mSwap.mFK.resize(K, n);
  mSwap.mGram.resize(K, K);
  mShear.mGram.resize(K);
  mBlock.mJoint.resize(K, K);
  mBlock.mJointMean.resize(K);
  mBlock.mDeltas.assign(static_cast<std::size_t>(mnResponses), Array1D<double>(n));
  mBlock.mDeltaCoefs.assign(static_cast<std::size_t>(mnResponses), Eigen::VectorXd(K));
  mBlock.mDeltaSquares.resize(mnResponses);
  mBlock.mFactorsBefore.resize(mnResponses, n);
  for (Array1D<double>* v : {&mLoad.mBjOld, &mLoad.mBjMean, &mLoad.mBjVar, &mLoad.mSlabOdds,
                             &mLoad.mSlabProb, &mLoad.mSlabMean, &mLoad.mSlabSd})
    v->resize(m);
  mLoad.mColumns.resize(K);
  const Eigen::Index rowBlocks = OwnBlocks();
  mLoad.mBlockTallies.resize(static_cast<std::size_t>(rowBlocks * K));
  mThreadRow.assign(threads, Array1D<double>(n));
  mKeep.resize(n);
  mLoad.mFKept.resize(n);
  mRowWork.resize(n);
  mFact.mInvPsi.resize(m);
  mPsiQ.resize(m);
  mPsiQCurrent = false;
  mRowNorm.resize(m);
  mLoad.mFK.resize(K, n);
  mLoad.mP.resize(m, K);
  mLoad.mYKeep.resize(m);
  mLoad.mPColumn.resize(m);
  mLoad.mPScale.setOnes(K);
  mLoad.mPShift.setZero(K);
  mLoad.mPRedrawn.assign(static_cast<std::size_t>(K), 0);
  mLoad.mPCurrent = false;
  mSweepShared.resize(m * K);
  SizeShearRows(m);
  mLoad.mG.resize(K, K);
  mFT.resize(mbXMask ? n : 0, K);
  mFact.mFWH.resize(Kp, nH);
  mFact.mFS.resize(Kp, Kp);
  mFact.mFB.resize(Kp, n);
  mFact.mFZ.resize(Kp, n);
  mMix.mQ.resize(Kp, Kp);
  mMix.mWork.resize(Kp, Kp);
  mMix.mSigmaInv.resize(Kp, Kp);
  mMix.mSS.resize(Kp, Kp);
  mMix.mB.resize(Kp);
  mMix.mV.resize(Kp);
  mMix.mAtomObs.assign(n, -1);
  mMix.mAtomQuad.assign(n, 0.0);
  mMix.mAtomDot.resize(n);
  mMix.mAtomRow.resize(n, Kp);
  mMix.mBT.resize(n, Kp);
  mMix.mLogWeight.assign(n + 1, 0.0);
  // Any nonzero weight becomes exactly 1, so a weight of 0.5 keeps its observation in full. A dot
  // product with mKeep then sums over the kept observations without a branch.
  for (Eigen::Index j = 0; j < n; ++j) mKeep(j) = mWeights(j) != 0 ? 1.0 : 0.0;
  mHeld.mIndex.clear();
  for (Eigen::Index j = 0; j < n; ++j)
    if (mKeep(j) == 0) mHeld.mIndex.push_back(static_cast<int>(j));
  mHeld.mMasked.clear();
  mHeld.mMasked.reserve(static_cast<std::size_t>(m - mnResponses));
  // The identity is positive definite, so the factorisations below succeed; a plain resize would
  // hand them arbitrary numbers.
  for (Matrix* a : {&mHeld.mQ, &mHeld.mP0, &mHeld.mWork}) a->setIdentity(Kp, Kp);
  // Factorised once here, so that their storage is in place for the sweep.
  for (Eigen::LLT<Matrix>* l : {&mHeld.mBase, &mHeld.mPost, &mHeld.mOwn}) l->compute(mHeld.mQ);
  mHeld.mX.resize(m - mnResponses);
  mHeld.mB.resize(Kp);
  mHeld.mAtoms.resize(Kp, n);
  mHeld.mSizes.resize(n);
  mHeld.mQuad.resize(n);
  mHeld.mLogWeight.assign(static_cast<std::size_t>(n) + 1, 0.0);
  mMaskedX.clear();
  if (mbXMask) {
    for (Eigen::Index r = 0; r < mXMask.rows(); ++r)
      for (Eigen::Index j = 0; j < n; ++j)
        if (mXMask(r, j) > 0)
          mMaskedX.emplace_back(static_cast<int>(r), static_cast<int>(j));
  }
  // The entries come by rows: each block's start, counted then summed.
  const Eigen::Index xBlocks =
      mbXMask ? (mXMask.rows() + streams::kBlockRows - 1) / streams::kBlockRows : 0;
  // Block b's entries run from element b up to, not including, element b + 1. Were a block 2 rows,
  // masked entries in rows 0, 0 and 3 of 4 would count as 0, 2, 1 and sum to 0, 2, 3: block 0 has
  // entries 0 and 1, block 1 has entry 2. This holds only while mMaskedX stays in row order.
  mMaskedXBlock.assign(static_cast<std::size_t>(xBlocks) + 1, 0);
  for (const auto& entry : mMaskedX) ++mMaskedXBlock[entry.first / streams::kBlockRows + 1];
  for (std::size_t b = 1; b < mMaskedXBlock.size(); ++b) mMaskedXBlock[b] += mMaskedXBlock[b - 1];
  mBlockFinite.assign(static_cast<std::size_t>(xBlocks), 1);
  // The factors' sums (b and Q), the shifts' (M and u) and the column
  // tallies (six numbers a column, or two copies of a count).
  // Room for the largest sum: the factor update's, the column tallies, the
  // response rows sent on, the rows on a response factor (lambda, beta and
  // the factors' coefficients) or a row moved on to it (with its residual).
  const Eigen::Index q = mnResponses;
  // FormFactorStatistics copies b (Kp x n) and then Q (Kp x Kp) in through raw pointers with no
  // bounds check, so this maximum must cover every user. For n = 100 and Kp = 5 that sum takes 525
  // numbers of the 530 its term allows.
  mShareBuffer.assign(
      static_cast<std::size_t>(std::max({Kp * (n + Kp) + Kp, 6 * K, 3 * q * K + q, 2 * n + K + 8})),
      0.0);
  mShareGathered.assign(mShare ? static_cast<std::size_t>(6 * K * mShare->Parts()) : 0, 0.0);
}

// Counts below 1 are taken as 1, and one thread means no pool at all. An unchanged count leaves
// the running pool alone; a changed one ends the old pool before the new one starts.
void Kova::SetRowThreads(int threads) {
  threads = std::max(1, threads);
  if (threads != RowThreads()) {
    mPool.reset();
    if (threads > 1) {
      // Eigen's lazily set cache sizes are set before the threads share them.
      Eigen::initParallel();
      mPool = std::make_unique<ThreadPool>(threads);
    }
  }
  // Scratch already sized keeps in step, so a sweep finds it sized.
  if (!mThreadRow.empty())
    mThreadRow.assign(static_cast<std::size_t>(RowThreads()), Array1D<double>(mnObservations));
}

// Covers every observation, held-out ones included, and allocates a full rows x observations
// matrix on each call.
Array2D<double> Kova::Residual() const {
  Array2D<double> r(mnRows, mnObservations);
  for (Eigen::Index i = 0; i < mnRows; ++i) r.row(i) = ModelledRow(i);
  r.noalias() -= mCurrent.mA * mCurrent.mF;
  return r;
}

// The result stays in mRowWork only until the next user of that buffer, which includes the
// one-argument ResidualRowSquares.
void Kova::ResidualRow(Eigen::Index i) {
  mRowWork.noalias() = mCurrent.mF.transpose() * mCurrent.mA.row(i).transpose();
  mRowWork = ModelledRow(i).transpose() - mRowWork;
}

// Works in the shared mRowWork, so concurrent callers need the other overload with a buffer each.
double Kova::ResidualRowSquares(Eigen::Index i) { return ResidualRowSquares(i, mRowWork); }

// Residuals 1, 2, 3 with keep values 1, 0, 1 give 1 + 9 = 10: the held-out one is computed but
// adds nothing.
double Kova::ResidualRowSquares(Eigen::Index i, Array1D<double>& work) const {
  work.noalias() = mCurrent.mF.transpose() * mCurrent.mA.row(i).transpose();
  work = ModelledRow(i).transpose() - work;
  return work.cwiseAbs2().dot(mKeep);
}

// Has to run again whenever the modelled rows change, since the norms are stored rather than
// recomputed on use. Rows before OwnFrom() are done on the calling thread; the rest go out in
// blocks.
void Kova::RefreshRowNorms() {
  ForgetDataFactorProduct();
  const Eigen::Index m = mnRows, from = OwnFrom();
  for (Eigen::Index i = 0; i < from; ++i)
    mRowNorm(i) = ModelledRow(i).cwiseAbs2().dot(mKeep.transpose());
  ForRowBlocks(OwnBlocks(), [&](Eigen::Index b, int) {
    // Blocks are counted from `from`, not from row 0, and the last may be short, hence the
    // minimum. Each row belongs to one block, so no two threads write the same norm.
    const Eigen::Index i0 = from + b * streams::kBlockRows;
    const Eigen::Index end = std::min<Eigen::Index>(m, i0 + streams::kBlockRows);
    for (Eigen::Index i = i0; i < end; ++i)
      mRowNorm(i) = ModelledRow(i).cwiseAbs2().dot(mKeep.transpose());
  });
  mPsiQCurrent = false;
}

// Writes the posterior summary alone, without the tables or the claim on the run's directory that
// the overload below adds.
void Kova::Save(int withPib2) {
  mPosterior.Save(mOutput, withPib2);
  mOutput.Commit();
}

void Kova::Save(const Model& model) {
  AddResults(mOutput, model);
  ClaimRun(mOutput, model.PriorPiStandard);
  mOutput.Commit();
}

// SaveHist writes the history files outside this set, so they are named to it here. `withPib2`
// must match the value SaveHist was given, or the list and the files on disk differ by
// mPib2_Hist.txt.
void Kova::ClaimRun(FileSet& set, int withPib2) const {
  set.Claim(".");
  for (const std::string& dir : ChainDirectoriesHere()) set.RemoveDirectory(dir);
  if (mbHistStarted)
    for (const std::string& name : HistoryFiles(withPib2)) set.Keep(name);
}

// Does not commit, so a caller can add more files and have them all put in place by one commit.
// mPosterior is empty until the end of the run, so this belongs after the summary is formed.
void Kova::AddResults(FileSet& set, const Model& model) {
  mPosterior.Save(set, model.PriorPiStandard);
  AddTables(set, *this, mPosterior, NameTheFit(*this, model.NDesignVariables, FittedXNames()),
            model);
}

// A categorical response is one row of the data file but several rows of the model, so the offset
// counts responses, not mnResponses. With one binary response and one categorical of 3 indicator
// rows, the first X row is file row 2, not 4.
std::vector<std::string> Kova::FittedXNames() const {
  const int fileResponses = mnBinary + mnCategorical + mnSurvival + mnContinuous;
  std::vector<std::string> names;
  // Without the floor at 0, a negative difference would turn into a huge unsigned size.
  names.reserve(static_cast<std::size_t>(std::max(mnRows - mnResponses, 0)));
  for (int t = 0; t < mnRows - mnResponses; ++t) names.push_back(FileRowName(fileResponses + t));
  return names;
}

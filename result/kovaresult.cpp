#include "result/kovaresult.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "data/kovadata.h"
#include "util/error.h"
#include "util/packed.h"

// withPib2 is not stored, so callers must pass the same value to the later calls; otherwise mPib2
// would be added or divided while empty.
void KovaResult::Init(int m, int K, int n, int q, int withPib2, bool xMask, int nH,
                      int levelRows) {
  mnRows = m;
  mnFactors = K;
  mnObservations = n;
  mnResponses = q;
  mbXMask = xMask;
  mnDesign = nH;
  mnLevelRows = levelRows;

  mA.setZero(m, K);
  mBz.setZero(m, K);
  mF.setZero(K, n);
  mTau.setZero(K);
  mAlpha.setZero(1);
  mG.setZero(1);
  mPsi.setZero(m);
  mPib.setZero(K);
  mPostPib.setZero(m, K);
  // A member that does not apply is emptied, not kept from an earlier run
  // of another shape.
  if (withPib2 != 0) mPib2.setZero(m, K); else mPib2.resize(0, 0);
  // Covers the non-design factors only: K = 5 with nH = 2 gives 3 x 3.
  if (K > nH) mT.setZero(K - nH, K - nH); else mT.resize(0, 0);
  if (q > 0) mZ.setZero(q, n); else mZ.resize(0, 0);
  if (xMask) mX.setZero(m - q, n); else mX.resize(0, 0);
  if (q > 0) {
    mLinear.setZero(q, n);
    mAbove.setZero(q, n);
  } else {
    mLinear.resize(0, 0);
    mAbove.resize(0, 0);
  }
  mLevel.setZero(levelRows, n);
  for (Spread* spread : {&mSpreadA, &mSpreadF, &mSpreadZ, &mSpreadLinear}) spread->Clear();
}

void KovaResult::StartSpreads(int kept, bool keepDraws) {
  // Draws are stored only up to kStoredDrawsLimit per quantity: a history
  // on disk can be far larger than the memory a run may take.
  auto source = [&](const Array2D<double>& a, QuantileSource otherwise) {
    const double numbers = static_cast<double>(a.size()) * std::max(kept, 1);
    return keepDraws && numbers <= kStoredDrawsLimit ? QuantileSource::kDraws : otherwise;
  };
  // The loadings' counts and sums of draws are mBz's and mA's.
  mSpreadA.Start(mA.rows(), mA.cols(), source(mA, QuantileSource::kNormal), kept, false);
  mSpreadF.Start(mF.rows(), mF.cols(), source(mF, QuantileSource::kHistogram), kept);
  mSpreadZ.Start(mZ.rows(), mZ.cols(), source(mZ, QuantileSource::kHistogram), kept);
  mSpreadLinear.Start(mLinear.rows(), mLinear.cols(), source(mLinear, QuantileSource::kHistogram),
                      kept);
}

// Loadings are left out because their fallback is the normal source, not a histogram. No sums
// change here.
void KovaResult::WatchRange(const KovaResult& draw) {
  mSpreadF.Watch(draw.mF);
  mSpreadZ.Watch(draw.mZ);
  mSpreadLinear.Watch(draw.mLinear);
}

// Adds what combines the same way for a single draw and for running sums; mA, mBz and the spreads
// are left to the caller. Both objects need the same shape.
void KovaResult::AddPlainSums(const KovaResult& other, int withPib2) {
  mF += other.mF;
  mPostPib += other.mPostPib;
  mPsi += other.mPsi;
  mTau += other.mTau;
  mAlpha += other.mAlpha;
  mG += other.mG;
  mPib += other.mPib;
  if (mnResponses > 0) {
    mZ += other.mZ;
    mLinear += other.mLinear;
    mAbove += other.mAbove;
  }
  if (mnLevelRows > 0) mLevel += other.mLevel;
  if (withPib2 != 0) mPib2 += other.mPib2;
  if (mbXMask) mX += other.mX;
  if (mnFactors > mnDesign) mT += other.mT;
}

void KovaResult::Accumulate(const KovaResult& draw, int withPib2) {
  AddPlainSums(draw, withPib2);
  // Loadings are averaged over the draws that include them, so only the
  // non-zero draws are summed and counted; a NaN is counted, so that it shows
  // in the summary rather than vanishing.
  // The spread first: it reads mBz and mA as the counts and sums before
  // this draw.
  mSpreadA.AddNonZero(draw.mA, {&mBz, &mA});
  const auto nonZero = draw.mA.array() != 0;
  mBz.array() += nonZero.cast<double>();
  mA.array() += nonZero.select(draw.mA.array(), 0.0);
  mSpreadF.Add(draw.mF);
  mSpreadZ.Add(draw.mZ);
  mSpreadLinear.Add(draw.mLinear);
}

void KovaResult::Pool(const KovaResult& sums, int withPib2) {
  AddPlainSums(sums, withPib2);
  // Running sums already hold the counts and the sums of the non-zero draws;
  // the spread reads both chains' counts and sums before they are added.
  mSpreadA.Pool(sums.mSpreadA, {&mBz, &mA}, {&sums.mBz, &sums.mA});
  mBz += sums.mBz;
  mA += sums.mA;
  mSpreadF.Pool(sums.mSpreadF);
  mSpreadZ.Pool(sums.mSpreadZ);
  mSpreadLinear.Pool(sums.mSpreadLinear);
}

KovaResult KovaResult::Summarise(int nSamples, int withPib2) const {
  KovaResult s = *this;
  s.BecomeSummary(nSamples, withPib2);
  return s;
}

void KovaResult::BecomeSummary(int nSamples, int withPib2) {
  // Without a kept draw every mean would be 0/0 and the summary files NaN.
  if (nSamples < 1) {
    Fail("Cannot summarise the posterior over " + std::to_string(nSamples) +
         " kept draws; at least one is needed");
  }
  const double N = nSamples;
  // The loadings' spread reads mBz and mA as its counts and sums: before
  // they become a frequency and a mean.
  mIntervalA = mSpreadA.TakeSummary({&mBz, &mA});
  mIntervalF = mSpreadF.TakeSummary();
  mIntervalZ = mSpreadZ.TakeSummary();
  mIntervalLinear = mSpreadLinear.TakeSummary();

  // Each mean over its own sum, in place.
  mA = (mBz.array() > 0).select(mA.array() / mBz.array(), 0.0).matrix();
  mF /= N;
  mPsi /= N;
  mTau /= N;
  mAlpha /= N;
  mG /= N;
  mBz /= N;
  mPib /= N;
  mPostPib /= N;
  // A member that does not apply is empty in the summary, whatever the sums held.
  if (withPib2 != 0) mPib2 /= N; else mPib2.resize(0, 0);
  if (mnResponses > 0) {
    mZ /= N;
    mLinear /= N;
    mAbove /= N;
  } else {
    for (Array2D<double>* a : {&mZ, &mLinear, &mAbove}) a->resize(0, 0);
  }
  if (mnLevelRows > 0) mLevel /= N; else mLevel.setZero(0, mnObservations);
  if (mbXMask) mX /= N; else mX.resize(0, 0);
  if (mnFactors > mnDesign) mT /= N; else mT.resize(0, 0);
}

void KovaResult::Save(int withPib2) const {
  FileSet set;
  Save(set, withPib2);
  set.Commit();
}

// Leaves the commit to the caller, who can add further files to the same set first.
void KovaResult::Save(FileSet& set, int withPib2) const {
  KovaData::SaveData(set, "mA.txt", mA);
  KovaData::SaveData(set, "mBz.txt", mBz);
  KovaData::SaveData(set, "mF.txt", mF);
  KovaData::SaveData(set, "mPsi.txt", mPsi);
  KovaData::SaveData(set, "mTau.txt", mTau);
  KovaData::SaveData(set, "mAlpha.txt", mAlpha);
  KovaData::SaveData(set, "mG.txt", mG);
  KovaData::SaveData(set, "mPib.txt", mPib);
  KovaData::SaveData(set, "mPostPib.txt", mPostPib);
  if (mnResponses > 0) KovaData::SaveData(set, "mZ.txt", mZ);
  if (withPib2 != 0) KovaData::SaveData(set, "mPib2.txt", mPib2);
  if (mbXMask) KovaData::SaveData(set, "mX.txt", mX);
  if (mnFactors > mnDesign) KovaData::SaveData(set, "mT.txt", mT);
}

void KovaResult::Pack(std::vector<double>& out) const {
  for (const int v : {mnRows, mnFactors, mnObservations, mnResponses, static_cast<int>(mbXMask),
                      mnDesign, mnLevelRows})
    out.push_back(v);
  EachArray(*this, [&](const auto& a, const char*) { PackArray(a, out); });
}

bool KovaResult::Unpack(const std::vector<double>& in, std::size_t& at) {
  Eigen::Index v[7];
  for (Eigen::Index& n : v)
    if (!TakeCount(in, at, n)) return false;
  if (v[4] > 1) return false;
  mnRows = static_cast<int>(v[0]);
  mnFactors = static_cast<int>(v[1]);
  mnObservations = static_cast<int>(v[2]);
  mnResponses = static_cast<int>(v[3]);
  mbXMask = v[4] == 1;
  mnDesign = static_cast<int>(v[5]);
  mnLevelRows = static_cast<int>(v[6]);
  bool ok = true;
  EachArray(*this, [&](auto& a, const char*) { ok = ok && UnpackArray(in, at, a); });
  ok = ok && mSpreadA.Valid({&mBz, &mA});
  for (const Spread* spread : {&mSpreadF, &mSpreadZ, &mSpreadLinear}) ok = ok && spread->Valid();
  return ok;
}

// Searches from row column - offset down, which must be a valid row; ties keep the upper row. The
// result counts from the first row after the responses: with 3 responses, row 10 returns 7.
int KovaResult::GetMaxBjIndex(int column, int offset) const {
  int best = column - offset;
  double bestAbs = std::abs(mA(best, column));
  for (Eigen::Index r = best + 1; r < mA.rows(); ++r) {
    const double v = std::abs(mA(r, column));
    if (v > bestAbs) {
      best = static_cast<int>(r);
      bestAbs = v;
    }
  }
  return best - mnResponses;
}

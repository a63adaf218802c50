// Per-sweep history files of the last kept draws, and the dump of the
// current draw written when a covariance draw fails.
#include "sampler/kova.h"
#include "util/util.h"

void Kova::SaveHist(int withPib2, int append) {
  const KovaResult& c = mCurrent;
  SaveData("mA_Hist.txt", c.mA, append);
  SaveData("mF_Hist.txt", c.mF, append);
  SaveData("mPsi_Hist.txt", c.mPsi, append);
  SaveData("mTau_Hist.txt", c.mTau, append);
  SaveData("mAlpha_Hist.txt", c.mAlpha, append);
  SaveData("mPib_Hist.txt", c.mPib, append);
  SaveData("mPostPib_Hist.txt", c.mPostPib, append);
  if (mnResponses > 0) SaveData("mZ_Hist.txt", c.mZ, append);
  if (withPib2) SaveData("mPib2_Hist.txt", c.mPib2, append);
  if (mbXMask) SaveData("mX_Hist.txt", c.mX, append);
}

void Kova::SaveIter(int iteration) {
  const KovaResult& c = mCurrent;
  const std::string N = util::ToString(iteration);
  SaveData("A" + N + ".txt", c.mA);
  SaveData("F" + N + ".txt", c.mF);
  SaveData("Psi" + N + ".txt", c.mPsi);
  SaveData("Tau" + N + ".txt", c.mTau);
  SaveData("Pib.txt", c.mPib);
  SaveData("PostPib.txt", c.mPostPib);
  SaveData("X.txt", c.mX);
  SaveData("T" + N + ".txt", c.mT);
}

// Per-sweep history files of the last kept draws, and the dump of the
// current draw written when a covariance draw fails.
#include "sampler/kova.h"
#include "util/util.h"

void Kova::SaveHist(int withPib2, int append) {
  const KovaResult& c = mCurrent;
  SaveData(ChainFile("mA_Hist.txt"), c.mA, append);
  SaveData(ChainFile("mF_Hist.txt"), c.mF, append);
  SaveData(ChainFile("mPsi_Hist.txt"), c.mPsi, append);
  SaveData(ChainFile("mTau_Hist.txt"), c.mTau, append);
  SaveData(ChainFile("mAlpha_Hist.txt"), c.mAlpha, append);
  SaveData(ChainFile("mPib_Hist.txt"), c.mPib, append);
  SaveData(ChainFile("mPostPib_Hist.txt"), c.mPostPib, append);
  if (mnResponses > 0) SaveData(ChainFile("mZ_Hist.txt"), c.mZ, append);
  if (withPib2) SaveData(ChainFile("mPib2_Hist.txt"), c.mPib2, append);
  if (mbXMask) SaveData(ChainFile("mX_Hist.txt"), c.mX, append);
}

void Kova::SaveIter(int iteration) {
  const KovaResult& c = mCurrent;
  const std::string N = util::ToString(iteration);
  // A later failure replaces the dump of an earlier one; the files are
  // replaced together, so they always show one and the same draw. Not
  // synced: a failing draw may repeat every sweep, and a sync of the whole
  // draw each time would slow the run that the dump only informs about.
  FileSet dump(false);
  dump.SetDirectory(mChain.dir);
  SaveData(dump, "A" + N + ".txt", c.mA);
  SaveData(dump, "F" + N + ".txt", c.mF);
  SaveData(dump, "Psi" + N + ".txt", c.mPsi);
  SaveData(dump, "Tau" + N + ".txt", c.mTau);
  SaveData(dump, "Pib.txt", c.mPib);
  SaveData(dump, "PostPib.txt", c.mPostPib);
  SaveData(dump, "X.txt", c.mX);
  SaveData(dump, "T" + N + ".txt", c.mT);
  dump.Commit();
}

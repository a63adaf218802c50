// Per-sweep history files of the last kept draws, and the dump of the
// current draw written when a covariance draw fails.
#include <sys/stat.h>

#include <iostream>

#include "sampler/kova.h"
#include "util/resultfiles.h"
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

std::vector<std::string> Kova::HistoryFiles(int withPib2) const {
  std::vector<std::string> names = {"mA_Hist.txt",   "mF_Hist.txt",     "mPsi_Hist.txt",
                                    "mTau_Hist.txt", "mAlpha_Hist.txt", "mPib_Hist.txt",
                                    "mPostPib_Hist.txt"};
  if (mnResponses > 0) names.push_back("mZ_Hist.txt");
  if (withPib2) names.push_back("mPib2_Hist.txt");
  if (mbXMask) names.push_back("mX_Hist.txt");
  return names;
}

void Kova::SaveIter(int iteration) {
  const KovaResult& c = mCurrent;
  const std::string N = util::ToString(iteration);
  // A later failure replaces the dump of an earlier one; the files are
  // replaced together, so they always show one and the same draw. Not
  // synced: a failing draw may repeat every sweep, and a sync of the whole
  // draw each time would slow the run that the dump only informs about.
  // In a directory of its own: names as plain as X.txt could otherwise
  // replace a file of the user's, the data file itself among them.
  const std::string dir = ChainFile(kDumpDirectory);
  mkdir(dir.c_str(), 0777);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cout << "The draw is not dumped: " << dir << " is not a directory" << std::endl;
    return;
  }
  FileSet dump(false);
  dump.SetDirectory(dir);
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

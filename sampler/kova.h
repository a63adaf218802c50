// The Gibbs sampler of the sparse latent factor model Y = A F + E. It owns
// the data (through its base), the prior, the current draw and the running
// sums, and keeps the residual Y - A F up to date through every update.
// Its member functions are spread over one file per update group.
#pragma once

#include <string>
#include <vector>

#include "data/kovarawdata.h"
#include "dp/mdp.h"
#include "driver/model.h"
#include "prior/kovaprior.h"
#include "result/kovaresult.h"
#include "util/arrays.h"
#include "util/random.h"

class Kova : public KovaRawData {
 public:
  // Seeds the random stream from the clock (unless a fixed seed is set).
  Kova();
  virtual ~Kova() = default;

  virtual void Initialise(Model& model, int newFactor);
  // Loads every input file in the fixed order; ends the run on failure.
  virtual void LoadData(Model& model);
  virtual void Iterate(int nLatent, int nH, int withPib2, int screening, double alpha,
                       int nonGaussian, int inverseWishart, int iteration, int gPrior);
  virtual void SampleB(int nLatent, int nH, int withPib2, int screening, int inverseWishart,
                       int gPrior);
  virtual void SampleBij(int i, int l, double invS, int nH, double O, double& odds, double mu,
                         double& prob, int force, int withPib2, int isLastColumn, int screening,
                         int inverseWishart, int gPrior);

  void CalculateMeanVarBJ(int l, double x);
  void RankVariables(int from, int to, int start, bool mapToVariables);

  void SampleF(int nLatent, int nH);
  void SamplePsi();
  void SampleX(int nLatent, int nH);
  void SampleZ(int nLatent, int nH);

  void Run(int start, Model& model);
  void Accumulate(int, int, int withPib2);
  void Summarise(int nLatent, int nDesign, int nSamples, int withPib2, int screening);
  void Save(int withPib2);
  void SaveHist(int withPib2, int append);
  void SaveIter(int iteration);

  void ManageHelperVariables(bool allocate, int);

  KovaResult mPosterior;
  KovaPrior mPrior;
  // Scratch buffers of the loadings update; empty when not allocated.
  Array1D<double> mBjMean;
  Array1D<double> mBjVar;
  Array1D<int> mChangedRows;
  Array1D<double> mFRow;
  Array1D<double> mBjOld;
  Uniform mUniform;
  Normal mNormal;
  Array2D<double> mResidual;
  KovaResult mSums;
  KovaResult mCurrent;
  std::vector<int> mScreenIndex;
  mdp mDP;
  int mbHistStarted = 0;
  double mSparsity = 0;
  std::vector<int> mRankIndex;
  std::vector<double> mRankValue;
};

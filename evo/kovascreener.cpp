// The screening sampler: the current model's factors are held at the main
// fit's posterior means, so a short chain over loadings, variances and
// masked X values regresses every candidate on them under the sparsity
// prior.
#include "evo/kovascreener.h"

#include <cmath>
#include <iostream>
#include <string>

#include "util/error.h"

void KovaScreener::LoadData(Model&) {
  Fail("KovaScreener::LoadData: This function should not be called");
}

bool KovaScreener::SetData(const Array2D<double>& allData, const Array2D<double>& allXMask,
                           const Array1D<int>& candidate, const Array2D<double>& F,
                           const Array1D<double>& weights, int q, const Array1D<int>& variablesIn,
                           int p, bool xMask) {
  mScreenIndex.clear();
  const Eigen::Index P = candidate.size();
  const Eigen::Index n = F.cols();
  mnRows = static_cast<int>(q + P);
  mbXMask = xMask;
  mnObservations = static_cast<int>(n);

  mData.resize(mnRows, n);
  if (mbXMask)
    mXMask.resize(mnRows - q, n);
  else
    mXMask.resize(0, 0);

  mData.topRows(q) = allData.topRows(q);
  for (int j = 0; j < p; ++j) {
    const int v = variablesIn(j);
    mData.row(q + j) = allData.row(q + v);
    if (mbXMask) mXMask.row(j) = allXMask.row(v);
    mScreenIndex.push_back(v);
  }

  Eigen::Index r = q + p;
  for (Eigen::Index v = 0; v < P; ++v) {
    if (candidate(v) == 0) continue;
    mData.row(r) = allData.row(q + v);
    if (mbXMask) mXMask.row(r - q) = allXMask.row(v);
    mScreenIndex.push_back(static_cast<int>(v));
    ++r;
  }

  // Every factor row, design and latent alike, enters as a fixed column.
  mH = F.transpose();

  mWeights = weights;
  mnExcluded = static_cast<int>((weights.array() == 0).count());
  return true;
}

int KovaScreener::InitResponse(int nB, int nC, int nS, int nT, int nExtra) {
  mnBinary = nB;
  mnCategorical = nC;
  mnSurvival = nS;
  mnContinuous = nT;
  mnExtraRows = nExtra;
  mnResponses = nB + nC + nS + nT + nExtra;
  return 1;
}

void KovaScreener::Initialise(Model& model, Kova& main) {
  const int nH = model.NDesignVariables;
  const int k = model.NLatentFactors;
  const int q = mnResponses;
  const int m = mnRows;
  const int n = mnObservations;
  const int K = nH + q + k;
  const KovaResult& mainPost = main.mPosterior;
  const Eigen::Index mMain = mainPost.mA.rows();  // q + p: the current model's rows
  KovaResult& c = mCurrent;
  // The response rows are the main fit's, so is their categorical layout:
  // each response's code row and the span of its indicator rows, which size
  // the level records of the draw and the sums.
  if (main.mnCategorical != mnCategorical || main.mnExtraRows != mnExtraRows)
    Fail("Cannot screen candidates: the screening chain's categorical responses differ from the "
         "model's");
  mCategoryRows = main.mCategoryRows;
  mCategories = main.mCategories;
  // A screening fit of its own: its substreams are new, its start sweep 0's.
  Random::BeginFit();
  NewSweep(0);
  BeginUpdate(streams::kInitialise);
  // Buffers of an earlier data block (another mask or weights) are not reused.
  ManageHelperVariables(false, k);

  mPrior.Initialise(model, q, m);
  mPrior.InitialisePsi(c.mPsi, m, q - mnSurvival - mnContinuous, q - mnContinuous);
  mDP.init(model.NObservations, model.alpha, model.alphaX, model.PriorAlphaa, model.PriorAlphab);
  mDP.mnHeldOut = mnExcluded;
  c.mPsi.head(mMain) = mainPost.mPsi;
  mPrior.InitialiseTau(c.mTau, K);
  mPrior.InitialiseRho(c.mPib, K);
  // g is not drawn in a screening sweep; it is kept at its start value so
  // that every draw can be summed.
  c.mG.setOnes(1);

  if (model.PriorPiStandard) {
    mPrior.InitialisePibIJ(c.mPib2, K, m);
    c.mPib2.topRows(mMain) = mainPost.mPib2;
  } else {
    c.mPib2.resize(0, 0);
  }
  c.mPostPib.setZero(m, K);
  if (nH != 0) c.mPostPib.col(0).setOnes();
  c.mPostPib.topRows(mMain) = mainPost.mPostPib;

  if (model.InverseWishart) {
    mPrior.InitInverseWishart(K - nH, model.InverseWishartt0);
    mPrior.InitInverseWishart(K - nH, c.mT);
  } else {
    c.mT.setZero(K - nH, K - nH);
  }

  // The last factor's diagonal keeps its sign restriction: no new factor here.
  SetBMasks(model.ShapeOfB, 0);
  InitiliseX();
  // The model's masked X values start where the main fit left them.
  if (mbXMask) {
    for (Eigen::Index i = 0; i < mainPost.mX.rows(); ++i)
      for (Eigen::Index o = 0; o < n; ++o)
        if (mXMask(i, o) > 0) mData(q + i, o) = mainPost.mX(i, o);
  }
  const Array2D<double> mu = RowMeanXY();

  c.mA.setZero(m, K);
  c.mA.topRows(mMain) = mainPost.mA;
  for (Eigen::Index i = mMain; i < m; ++i) {
    const int row = static_cast<int>(i);
    if (nH != 0) c.mA(i, 0) = mu(i, 0);
    for (int j = nH != 0 ? 1 : 0; j < K; ++j)
      c.mA(i, j) = GetBMask(row, j, nH, 0) == 1 ? 1.0 : 0.0;
  }

  // Held-out observations keep the main fit's predictions of their factors;
  // the loadings update reads only kept ones.
  c.mF = mH.transpose();

  c.mAlpha.setZero(1);
  // The response rows are held at the data: no latent response is drawn.
  mResponsesAtData = true;
  if (q > 0)
    c.mZ.setZero(q, n);
  else
    c.mZ.resize(0, 0);

  StandardiseFactors(nH, model.InverseWishart != 0);

  c.mTau = mainPost.mTau;
  if (model.InverseWishart) c.mTau.tail(K - nH).setOnes();

  FinishInitialise(model, k);
}

void KovaScreener::Run(Model& model) {
  if (model.Burnin_Select < 0) {
    // A negative burn-in would keep fewer draws than the summary divides by.
    Fail("Burnin_Select = " + std::to_string(model.Burnin_Select) +
         " is negative; the screening chain needs a burn-in of 0 or more sweeps");
  }
  const int k = model.NLatentFactors;
  const int nH = model.NDesignVariables;
  const int g = model.NonGaussianFactors;
  const int delay = g != 0 ? 50 : 0;
  model.NonGaussianFactors = 0;
  const int last = model.Burnin_Select + model.nMCSamples_Select + delay;
  for (int i = 1; i <= last; ++i) {
    if (g != 0 && i > delay) model.NonGaussianFactors = g;
    Iterate(k, nH, model.PriorPiStandard, 1, model.alpha, model.NonGaussianFactors,
            model.InverseWishart, i, model.GPrior);
    if (model.PrintIteration <= 1 || i % model.PrintIteration == 0) {
      std::cout << "MCMC iteration " << i << "\n";
      std::cout << "Sparsity " << mSparsity << std::endl;
    }
    if (i > model.Burnin_Select + delay) Accumulate(k, nH, model.PriorPiStandard);
  }
  Summarise(k, nH, model.nMCSamples_Select, model.PriorPiStandard, 1);
}

#include <cmath>
#include <vector>

#include "sampler/kova.h"

void Kova::Initialise(Model& model, int newFactor) {
  const int nH = model.NDesignVariables;
  const int k = model.NLatentFactors;
  const int q = mnResponses;
  const int m = mnRows;
  const int n = mnObservations;
  const int K = nH + q + k;
  KovaResult& c = mCurrent;
  // A new fit: its substreams are all new, and its initial draws are sweep 0's.
  Random::BeginFit();
  NewSweep(0);
  BeginUpdate(streams::kInitialise);
  // Scratch buffers are sized for this run's rows, observations and factors.
  ManageHelperVariables(false, k);
  mResponsesAtData = false;
  mbFactorSwaps = model.FactorSwaps != 0;

  mPrior.Initialise(model, q, m);
  mPrior.InitialisePsi(c.mPsi, m, q - mnSurvival - mnContinuous, q - mnContinuous);
  mPrior.InitialiseTau(c.mTau, K);
  mPrior.InitialiseRho(c.mPib, K);
  mPrior.InitialiseG(c.mG);
  c.mG(0) = 1;
  mDP.init(model.NObservations, model.alpha, model.alphaX, model.PriorAlphaa, model.PriorAlphab);
  mDP.mnHeldOut = mnExcluded;
  if (model.PriorPiStandard)
    mPrior.InitialisePibIJ(c.mPib2, K, m);
  else
    c.mPib2.resize(0, 0);
  c.mPostPib.setZero(m, K);
  if (nH > 0) c.mPostPib.col(0).setOnes();
  if (model.InverseWishart) {
    mPrior.InitInverseWishart(K - nH, model.InverseWishartt0);
    mPrior.InitInverseWishart(K - nH, c.mT);
  } else {
    // Summed and reported as zeros when no covariance is drawn.
    c.mT.setZero(K - nH, K - nH);
  }

  SetBMasks(model.ShapeOfB, newFactor);
  InitiliseX();
  const Array2D<double> rowMean = RowMeanXY();

  // Loadings start from the shape: the intercept at the row mean, diagonals
  // at 1, everything else at 0.
  c.mA.setZero(m, K);
  long structuralZeros = 0;
  for (int i = 0; i < m; ++i) {
    for (int l = 0; l < K; ++l) {
      if (nH > 0 && l == 0) {
        c.mA(i, 0) = rowMean(i, 0);
        continue;
      }
      const int code = GetBMask(i, l, nH, 0);
      if (code == 1) c.mA(i, l) = 1.0;
      if (code == 0 && i >= OwnFrom()) ++structuralZeros;
    }
  }

  // Factors: design rows from H, response factors at 0, latent factor t from
  // its centred anchor; held-out observations alike, since their factors are
  // predicted from their X. With the rows shared, the process holding an
  // anchor gives its row to all, with the count of structural zeros.
  c.mF.setZero(K, n);
  for (int j = 0; j < n; ++j) {
    for (int r = 0; r < nH; ++r) c.mF(r, j) = mH(j, r);
    for (int t = 0; t < k; ++t) {
      const Eigen::Index a = OwnRowOf(q + AnchorOf(t));
      if (a < q || a >= m) continue;
      c.mF(nH + q + t, j) = mData(a, j) - rowMean(a, 0);
    }
  }
  if (mShare) {
    std::vector<double> sums(static_cast<std::size_t>(k) * n + 1);
    auto latent = c.mF.middleRows(nH + q, k);
    Eigen::Map<Array2D<double>>(sums.data(), k, n) = latent;
    sums.back() = static_cast<double>(structuralZeros);
    mShare->Sum(sums.data(), static_cast<Eigen::Index>(sums.size()));
    latent = Eigen::Map<Array2D<double>>(sums.data(), k, n);
    structuralZeros = static_cast<long>(sums.back());
  }
  const double M = static_cast<double>(AllRows());
  mSparsity = (static_cast<double>(structuralZeros) - M) / (M * K);

  // Response rows of held-out observations are set by the first draw of
  // the latent responses below, which treats them as hidden.
  if (q > 0) {
    c.mZ.setZero(q, n);
    SizePredictions();
    ManageHelperVariables(true, k);  // SampleZ needs its row buffer
    SampleZ(k, nH);
  } else {
    c.mZ.resize(0, 0);
  }

  StandardiseFactors(nH, model.InverseWishart && !model.GPrior, model.GPrior != 0);

  c.mAlpha.setZero(1);
  FinishInitialise(model, k);
}

void Kova::StandardiseFactors(int nH, bool unitNonDesignTau, bool keepZeroRowColumns) {
  KovaResult& c = mCurrent;
  const Eigen::Index K = c.mF.rows();
  c.mTau = Var(c.mF);
  for (Eigen::Index l = 0; l < K; ++l)
    if (c.mTau(l) == 0) c.mTau(l) = 1e-9;
  if (unitNonDesignTau) c.mTau.tail(K - nH).setOnes();

  // Unit-variance factor rows; A F, and so the residual, is unchanged.
  // Column 0 keeps the intercept's scale.
  for (Eigen::Index l = 1; l < K; ++l) {
    // An all-zero row has no scale to standardise. Under the g-prior its
    // column's loading fixed at 1 must stay 1: A' Psi^-1 A is the factors'
    // prior precision, and at sqrt(1e-9) the first factor draw would give
    // these factors a prior standard deviation of tens of thousands.
    if (keepZeroRowColumns && l >= nH && c.mF.row(l).isZero(0)) continue;
    const double s = std::sqrt(c.mTau(l));
    c.mA.col(l) *= s;
    c.mF.row(l) /= s;
  }
}

void Kova::FinishInitialise(const Model& model, int k) {
  KovaResult& c = mCurrent;
  const int m = mnRows, n = mnObservations, q = mnResponses;
  const int nH = model.NDesignVariables;
  const int K = static_cast<int>(c.mA.cols());
  // A chain run beside others is given its share of the threads; a run of
  // one chain (or the search) has them all.
  SetRowThreads(mChain.rowThreads > 0 ? mChain.rowThreads : RowThreadsPerChain(model.Threads, 1));
  ManageHelperVariables(true, k);
  mSums.Init(m, K, n, q, model.PriorPiStandard, mbXMask, nH, LevelRows());
  // Every kept draw is stored when the run writes them all to its history.
  mSums.StartSpreads(model.nMCSamples, model.History >= model.nMCSamples);
  // The summary is formed at the end of the run and read only after it;
  // until then the run holds none (several arrays of the loadings' size).
  mPosterior = KovaResult();
  SizePredictions();
  // The imputations' record: the data, with the masked entries as they start.
  if (mbXMask)
    c.mX = mData.bottomRows(m - q);
  else
    c.mX.resize(0, 0);
  RefreshRowNorms();

  c.mnRows = m;
  c.mnFactors = K;
  c.mnObservations = n;
  c.mnResponses = q;
  c.mbXMask = mbXMask;
  c.mnDesign = nH;
}

int Kova::LevelRows() const {
  int rows = 0;
  for (int r = 0; r < mnCategorical; ++r) rows += mCategoryRows(r, 2) - mCategoryRows(r, 1) + 1;
  return rows;
}

void Kova::SizePredictions() {
  KovaResult& c = mCurrent;
  const int q = mnResponses, n = mnObservations;
  if (q > 0) {
    c.mLinear.setZero(q, n);
    c.mAbove.setZero(q, n);
  } else {
    c.mLinear.resize(0, 0);
    c.mAbove.resize(0, 0);
  }
  c.mnLevelRows = LevelRows();
  c.mLevel.setZero(c.mnLevelRows, n);
}

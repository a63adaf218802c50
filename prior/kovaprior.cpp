#include "prior/kovaprior.h"

#include <algorithm>
#include <cmath>

namespace {

// Fills [from, to) of v, kept inside the array so that counts that do not
// add up cannot write past its end.
void FillRange(Array1D<double>& v, Eigen::Index from, Eigen::Index to, double value) {
  from = std::max<Eigen::Index>(from, 0);
  to = std::min<Eigen::Index>(to, v.size());
  for (Eigen::Index i = from; i < to; ++i) v(i) = value;
}

}  // namespace

KovaPrior::~KovaPrior() { Destroy(); }

void KovaPrior::Destroy() {
  mGammaPsi.reset();
  mGammaSurvivalPsi.reset();
  mPiIn.reset();
  mPiOut.reset();
}

void KovaPrior::Initialise(const Model& model, int q, int m) {
  Destroy();

  const Eigen::Index nH = model.NDesignVariables;
  const Eigen::Index K = nH + q + model.NLatentFactors;
  const Eigen::Index nBin = model.NBinaryResponses;
  const Eigen::Index nSurv = model.NSurvivalResponses;
  const Eigen::Index nCont = model.NContinuousResponses;

  // rho_l ~ Beta(N * mean, N * (1 - mean)); the intercept column is always in.
  mRhoPrior.resize(K, 3);
  for (Eigen::Index l = 0; l < K; ++l) {
    mRhoPrior(l, 0) = model.PriorRhoN * model.PriorRhoMean;
    mRhoPrior(l, 1) = model.PriorRhoN * (1 - model.PriorRhoMean);
    mRhoPrior(l, 2) = model.PriorRhoMean;
  }
  if (nH > 0) mRhoPrior.row(0).setOnes();

  mPiA = model.PriorPiN * model.PriorPiMean;
  // N - a rather than N (1 - mean): the same number but for rounding, and
  // exactly 1 at the defaults (10 x 0.9) rather than the double below it,
  // which would send the beta draw down the slower path of two gammas.
  mPiB = model.PriorPiN - mPiA;
  mPiMean = model.PriorPiMean;
  mPiIn = std::make_unique<BetaVariate>(mPiA + 1, mPiB);
  mPiOut = std::make_unique<BetaVariate>(mPiA, mPiB + 1);

  // Binary and categorical rows are probit scores on a unit scale.
  mInterceptMean.resize(m);
  mInterceptVar.resize(m);
  const Eigen::Index survStart = q - nCont - nSurv;
  const Eigen::Index contStart = q - nCont;
  FillRange(mInterceptMean, 0, survStart, 0);
  FillRange(mInterceptVar, 0, survStart, 1);
  FillRange(mInterceptMean, survStart, contStart, model.PriorSurvivalMean);
  FillRange(mInterceptVar, survStart, contStart, model.PriorSurvivalVar);
  FillRange(mInterceptMean, contStart, q, model.PriorContinuousMean);
  FillRange(mInterceptVar, contStart, q, model.PriorContinuousVar);
  FillRange(mInterceptMean, q, m, model.PriorInterceptMean);
  FillRange(mInterceptVar, q, m, model.PriorInterceptVar);

  mPsiA = model.PriorPsia;
  mPsiB = model.PriorPsib;
  mGA = model.PriorGa;
  mGB = model.PriorGb;
  mSurvivalPsiA = model.PriorSurvivalPsia;
  mSurvivalPsiB = model.PriorSurvivalPsib;
  mTauBlock = {{{model.PriorTauDesigna, model.PriorTauDesignb},
                {model.PriorTauResponseBinarya, model.PriorTauResponseBinaryb},
                {model.PriorTauResponseCategoricala, model.PriorTauResponseCategoricalb},
                {model.PriorTauResponseSurvivala, model.PriorTauResponseSurvivalb},
                {model.PriorTauResponseContinuousa, model.PriorTauResponseContinuousb},
                {model.PriorTauLatenta, model.PriorTauLatentb}}};

  // Column blocks: design, binary, categorical, survival, continuous, latent.
  const Eigen::Index respEnd = nH + q;
  const Eigen::Index blockStart[6] = {0,  nH,  nH + nBin, respEnd - nCont - nSurv,
                                      respEnd - nCont, respEnd};
  const Eigen::Index blockEnd[6] = {nH, nH + nBin, respEnd - nCont - nSurv, respEnd - nCont,
                                    respEnd, K};
  mTauA.resize(K);
  mTauB.resize(K);
  // Filled from the latent block back to the design block, so that if the
  // response counts do not add up to q the lower columns keep their own block.
  for (int blk = 5; blk >= 0; --blk) {
    FillRange(mTauA, blockStart[blk], blockEnd[blk], mTauBlock[blk][0]);
    FillRange(mTauB, blockStart[blk], blockEnd[blk], mTauBlock[blk][1]);
  }
}

void KovaPrior::InitialisePsi(Array1D<double>& psi, int m, int s, int e) {
  psi.resize(m);
  for (Eigen::Index i = 0; i < m; ++i) {
    if (i < s) {
      psi(i) = 1;
    } else if (i < e) {
      psi(i) = mSurvivalPsiB / mSurvivalPsiA;
    } else {
      psi(i) = mPsiB / mPsiA;
    }
  }
  mnFixedPsiRows = s;
  mnSurvivalPsiEnd = e;
}

void KovaPrior::InitialiseTau(Array1D<double>& tau, int K) const {
  tau.resize(K);
  for (Eigen::Index l = 0; l < K; ++l) tau(l) = mTauB(l) / mTauA(l);
}

void KovaPrior::InitialiseRho(Array1D<double>& rho, int K) const {
  rho.resize(K);
  for (Eigen::Index l = 0; l < K; ++l) rho(l) = mRhoPrior(l, 2);
}

void KovaPrior::InitialiseG(Array1D<double>& g) const {
  g.resize(1);
  g(0) = mGB / mGA;
}

void KovaPrior::InitialisePibIJ(Array2D<double>& pi, int K, int m) const {
  pi.resize(m, K);
  for (Eigen::Index l = 0; l < K; ++l) pi.col(l).setConstant(mRhoPrior(l, 2));
}

void KovaPrior::InitInverseWishart(int s, double t0) {
  mIWDf = t0 + s;
  mIWScale = Matrix::Zero(s, s);
  const double d = (t0 + s) * mTauBlock[5][1] / mTauBlock[5][0];
  for (Eigen::Index i = 0; i < s; ++i) mIWScale(i, i) = d;
}

void KovaPrior::InitInverseWishart(int s, Array2D<double>& T) const {
  T = Array2D<double>::Zero(s, s);
  for (Eigen::Index i = 0; i < s; ++i) T(i, i) = 1 / mIWScale(i, i);
}

void KovaPrior::InitGammaPsi(int nKept) {
  mGammaPsi.emplace((nKept + mPsiA) * 0.5);
  mGammaSurvivalPsi.emplace((nKept + mSurvivalPsiA) * 0.5);
}

double KovaPrior::SamplePsi(double Q, int row) {
  if (row < mnFixedPsiRows) return 1;
  // 1/psi ~ Gamma((n_kept + a)/2, rate (Q + b)/2)
  if (row < mnSurvivalPsiEnd) return (Q + mSurvivalPsiB) / (2 * mGammaSurvivalPsi->Next());
  return (Q + mPsiB) / (2 * mGammaPsi->Next());
}

double KovaPrior::SampleTau(int l, double N, double Q) {
  // 1/tau_l ~ Gamma(a_l + N/2, rate b_l + Q/2)
  Gamma gamma(0.5 * N + mTauA(l));
  return (0.5 * Q + mTauB(l)) / gamma.Next();
}

double KovaPrior::SampleRho(int l, int nIn, int nOut) {
  // rho_l ~ Beta(a_rho + nIn, b_rho + nOut) as G1 / (G1 + G2)
  Gamma gIn(mRhoPrior(l, 0) + nIn);
  Gamma gOut(mRhoPrior(l, 1) + nOut);
  const double g1 = gIn.Next();
  const double g2 = gOut.Next();
  return g1 / (g1 + g2);
}

double KovaPrior::SamplePiIJ(int l, double b, double rho) {
  (void)l;  // pi's prior is shared by all columns; rho carries the column
  if (b != 0) {
    // pi ~ Beta(a_pi + 1, b_pi)
    return mPiIn->Next();
  }
  // P(pi != 0 | b = 0) = rho (1 - E pi) / (1 - rho E pi)
  const double u = mUniform.Next();
  if (u < rho * (1 - mPiMean) / (1 - rho * mPiMean)) {
    // pi ~ Beta(a_pi, b_pi + 1)
    return mPiOut->Next();
  }
  return 0;
}

namespace {

// A standard normal restricted to [a, infinity), exact for any a: plain
// rejection while a is low (acceptance at least 1/3), beyond that an
// exponential proposal a + Exp(lambda) with the rate that maximises the
// acceptance exp(-(z - lambda)^2 / 2), which tends to 1 far in the tail.
double StandardAbove(double a, Normal& normal) {
  if (a <= 0.45) {
    for (;;) {
      const double z = normal.Next();
      if (z >= a) return z;
    }
  }
  const double lambda = (a + std::sqrt(a * a + 4)) / 2;
  for (;;) {
    const double z = a - std::log(Random::Next()) / lambda;
    const double d = z - lambda;
    if (Random::Next() <= std::exp(-d * d / 2)) return z;
  }
}

}  // namespace

double KovaPrior::SampleRestrictedNormal(double mean, double var, double g, double h) {
  const bool above = g > h;
  const double s = std::sqrt(var);
  // A point mass: its value if allowed, else the bound.
  if (!(s > 0)) return above ? std::max(mean, h) : std::min(mean, h);
  // x = mean + s z with z >= (h - mean) / s above the bound; below it, the
  // mirror image -z >= (mean - h) / s.
  if (above) return mean + s * StandardAbove((h - mean) / s, mNormal);
  return mean - s * StandardAbove((mean - h) / s, mNormal);
}

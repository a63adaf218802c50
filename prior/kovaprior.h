// Every hyperparameter of the sparse factor model, laid out per row and per
// factor column from the settings, and the conjugate draws the sampler makes
// from them (slab variance tau, column inclusion rho, per-loading pi,
// idiosyncratic variance psi, one-sided normal).
#pragma once

#include <cmath>

#include <array>
#include <memory>
#include <optional>

#include "settings/model.h"
#include "util/arrays.h"
#include "util/random.h"

class KovaPrior {
 public:
  KovaPrior() = default;
  virtual ~KovaPrior();

  void Initialise(const Model& model, int q, int m);
  void InitialisePsi(Array1D<double>& psi, int m, int s, int e);
  void InitialiseTau(Array1D<double>& tau, int K) const;
  void InitialiseRho(Array1D<double>& rho, int K) const;
  void InitialiseG(Array1D<double>& g) const;
  void InitialisePibIJ(Array2D<double>& pi, int K, int m) const;
  // Scale and degrees of freedom of the inverse-Wishart prior of the
  // covariance of s non-design factors.
  void InitInverseWishart(int s, double t0);
  // Starting covariance: diagonal, the inverse of the scale's diagonal.
  void InitInverseWishart(int s, Array2D<double>& T) const;
  void InitGammaPsi(int nKept);

  double GetPriorMean(int row) const { return mInterceptMean(row); }
  double GetPriorVar(int row) const { return mInterceptVar(row); }

  // 1/psi ~ Gamma((n_kept + a)/2, rate (Q + b)/2); 1 for probit rows.
  double SamplePsi(double Q, int row);
  // An X row's a and b: its prior 1/psi ~ Gamma(a/2, rate b/2).
  double PsiA() const { return mPsiA; }
  double PsiB() const { return mPsiB; }
  // 1/tau_l ~ Gamma(a_l + N/2, rate b_l + Q/2).
  double SampleTau(int l, double N, double Q);
  // rho_l ~ Beta(a_rho + nIn, b_rho + nOut).
  double SampleRho(int l, int nIn, int nOut);
  // pi_il given its loading b and the column's rho.
  double SamplePiIJ(int l, double b, double rho);
  // P(a != 0 | rho): rho E[pi] with the loading's own pi integrated out
  // (with a pi per loading), else rho.
  double LoadingInclusion(double rho, int withPib2) const {
    return withPib2 ? rho * mPiMean : rho;
  }
  // log(p / (1 - p)), -inf at 0 and +inf at 1.
  static double LogOdds(double p) { return std::log(p) - std::log1p(-p); }
  // Normal(mean, var) restricted above h when g > h, below h otherwise.
  double SampleRestrictedNormal(double mean, double var, double g, double h);

  void Destroy();

  std::array<std::array<double, 2>, 6> mTauBlock{};
  // Rebuilt every sweep (their shapes follow the kept count), so they live
  // in place rather than on the heap.
  std::optional<Gamma> mGammaPsi;
  std::optional<Gamma> mGammaSurvivalPsi;
  // pi's conditional laws when it is not 0: Beta(a_pi + 1, b_pi) after a
  // loading that is in, Beta(a_pi, b_pi + 1) after one that is out.
  std::unique_ptr<BetaVariate> mPiIn, mPiOut;
  int mnFixedPsiRows = 0;
  int mnSurvivalPsiEnd = 0;
  Array1D<double> mInterceptMean;
  Array1D<double> mInterceptVar;
  double mPiA = 0;
  double mPiB = 0;
  double mPiMean = 0;
  Uniform mUniform;
  Normal mNormal;
  Array1D<double> mTauB;
  Array1D<double> mTauA;
  double mPsiA = 0, mPsiB = 0;
  double mGA = 0, mGB = 0;
  double mSurvivalPsiA = 0, mSurvivalPsiB = 0;
  // Per column: a_rho, b_rho and the prior mean of rho.
  Array2D<double> mRhoPrior;
  Matrix mIWScale;
  double mIWDf = 0;
};

// Factor updates that share atoms between observations: the
// Dirichlet-process mixture (an assignment pass by the Polya urn, then a
// redraw of every group's atom), with a standard normal, inverse-Wishart or
// g-prior base distribution. With the mixture off every observation is its
// own group and the update is an ordinary draw under that base.
//
// Each observation's data y_j = r_j + A f_j do not change during the call,
// so b_j = A' Psi^-1 y_j is formed once for all observations, a group's
// statistic is the sum of its members' b_j, and the residual is corrected
// once at the end from the net change of the factors.
#include <cmath>
#include <iostream>
#include <limits>

#include "sampler/kova.h"
#include "util/error.h"

namespace {

const double kMinusInf = -std::numeric_limits<double>::infinity();

void FailUpdate(const char* update, const char* what) {
  Fail(std::string(update) + " failed: " + what);
}

}  // namespace

void Kova::SampleF(int nLatent, int nH, mdp* dp, int inverseWishart, int, int nonGaussian) {
  SampleFactorsByGroup(nLatent, nH, *dp, nonGaussian != 0,
                       inverseWishart ? FactorBase::Wishart : FactorBase::Standard);
}

void Kova::SampleFG(int nLatent, int nH, mdp* dp, int nonGaussian) {
  if (SampleFactorsByGroup(nLatent, nH, *dp, nonGaussian != 0, FactorBase::GPrior))
    mCurrent.mG(0) = 1;
}

bool Kova::SampleFactorsByGroup(int nLatent, int nH, mdp& dp, bool mixture, FactorBase base) {
  KovaResult& c = mCurrent;
  const Eigen::Index Kp = mnResponses + nLatent;
  const int n = mnObservations;
  if (Kp < 1) return false;
  const char* update = base == FactorBase::GPrior ? "Factor update (g-prior)"
                       : base == FactorBase::Wishart ? "Factor update (inverse-Wishart)"
                                                     : "Factor update (mixture)";
  auto A = c.mA.middleCols(nH, Kp);
  auto F = c.mF.middleRows(nH, Kp);

  // W = A' Psi^-1, Q = A' Psi^-1 A, b_j = W y_j = W r_j + Q f_j.
  mInvPsi = c.mPsi.cwiseInverse();
  mFW.noalias() = A.transpose() * mInvPsi.asDiagonal();
  mMixQ.noalias() = mFW * A;
  mFB.noalias() = mFW * mResidual;
  mFB.noalias() += mMixQ * F;
  mFZ = F;  // the factors at the start, for the residual correction

  // Preparation. logC is the log of the determinant factor of a fresh
  // atom's marginal likelihood (relative to the atom 0); mMixChol factors
  // the matrix whose inverse gives its quadratic term.
  const double g = c.mG(0);
  double logC = 0;
  switch (base) {
    case FactorBase::Standard:
      // Base N(0, I): marginal |V|^1/2 exp(b'Vb/2), V = (I + Q)^-1.
      mMixWork = mMixQ;
      mMixWork.diagonal().array() += 1.0;
      mMixChol.compute(mMixWork);
      if (mMixChol.info() != Eigen::Success) FailUpdate(update, "I + A' Psi^-1 A is not positive definite");
      logC = -mMixChol.matrixLLT().diagonal().array().log().sum();
      mMixOpen = mMixChol;
      break;
    case FactorBase::Wishart: {
      // Base N(0, Sigma) with Sigma = L L': marginal |V2|^1/2 exp(b2'V2 b2/2),
      // b2 = L'b, V2 = (I + L'QL)^-1.
      mMixSigma.compute(c.mT);
      if (mMixSigma.info() != Eigen::Success)
        FailUpdate(update, "the factor covariance is not positive definite");
      mMixSigmaInv.setIdentity();
      mMixSigma.solveInPlace(mMixSigmaInv);
      const auto L = mMixSigma.matrixL();
      mMixWork.noalias() = mMixQ * L.toDenseMatrix();
      mMixSS.noalias() = L.toDenseMatrix().transpose() * mMixWork;
      mMixSS.diagonal().array() += 1.0;
      mMixChol.compute(mMixSS);
      if (mMixChol.info() != Eigen::Success)
        FailUpdate(update, "I + L' A' Psi^-1 A L is not positive definite");
      logC = -mMixChol.matrixLLT().diagonal().array().log().sum();
      mMixWork = mMixQ + mMixSigmaInv;
      mMixOpen.compute(mMixWork);
      if (mMixOpen.info() != Eigen::Success)
        FailUpdate(update, "A' Psi^-1 A + Sigma^-1 is not positive definite");
      break;
    }
    case FactorBase::GPrior:
      // Base N(0, (gQ)^-1): marginal (g/(1+g))^(K'/2) exp(b'Q^-1 b / (2 (1+g))).
      mMixChol.compute(mMixQ);
      if (mMixChol.info() != Eigen::Success)
        FailUpdate(update, "A' Psi^-1 A is not positive definite");
      logC = 0.5 * static_cast<double>(Kp) * std::log(g / (1 + g));
      break;
  }
  const double logAlpha = std::log(dp.mConcentration);

  // log of alpha times the marginal likelihood of b under a fresh atom.
  auto logNewGroup = [&](Eigen::Index j) {
    mMixV = mFB.col(j);
    if (base == FactorBase::Wishart) mMixV = mMixSigma.matrixU() * mMixV;  // L' b
    mMixChol.matrixL().solveInPlace(mMixV);
    double quad = mMixV.squaredNorm();
    if (base == FactorBase::GPrior) quad /= 1 + g;
    return logAlpha + logC + 0.5 * quad;
  };

  // Draws lambda ~ N(P^-1 b, P^-1) into column j of F, with P factorised
  // in chol and scaled by s (P = s * chol's matrix).
  auto drawAtom = [&](const Eigen::LLT<Matrix>& chol, double s, Eigen::Index j) {
    mMixV = mMixB;
    chol.matrixL().solveInPlace(mMixV);
    const double root = std::sqrt(s);
    mMixV /= root;
    for (Eigen::Index k = 0; k < Kp; ++k) mMixV(k) += mNormal.Next();
    chol.matrixU().solveInPlace(mMixV);
    F.col(j) = mMixV / root;
  };

  // Draw for a single observation's posterior (opening a group).
  auto openGroup = [&](Eigen::Index j) {
    mMixB = mFB.col(j);
    if (base == FactorBase::GPrior)
      drawAtom(mMixChol, 1 + g, j);  // P = (1 + g) Q
    else
      drawAtom(mMixOpen, 1, j);
  };

  // Assignment pass.
  if (mixture) {
    std::fill(mAtomObs.begin(), mAtomObs.end(), -1);
    for (int j = 0; j < n; ++j) {
      const int G = dp.mnGroups;
      const int own = dp.mGroupOf[j];
      mLogWeight[0] = logNewGroup(j);
      double top = mLogWeight[0];
      for (int h = 0; h < G; ++h) {
        const std::vector<int>& members = dp.mGroups[h];
        const int others = static_cast<int>(members.size()) - (h == own ? 1 : 0);
        if (others == 0) {
          mLogWeight[h + 1] = kMinusInf;
          continue;
        }
        // The atom is the column of the smallest member; its quadratic term
        // is cached until that member or its column changes.
        const int atom = members[0];
        if (mAtomObs[h] != atom) {
          mMixV.noalias() = mMixQ * F.col(atom);
          mAtomQuad[h] = 0.5 * F.col(atom).dot(mMixV);
          mAtomObs[h] = atom;
        }
        // n'_h exp(b_j' lambda - lambda' Q lambda / 2)
        mLogWeight[h + 1] = std::log(static_cast<double>(others)) +
                            mFB.col(j).dot(F.col(atom)) - mAtomQuad[h];
        top = std::max(top, mLogWeight[h + 1]);
      }
      // Weights relative to the largest, so none overflows and the choice
      // is the one exact arithmetic would make.
      double total = 0;
      for (int h = 0; h <= G; ++h) {
        mLogWeight[h] = top == kMinusInf ? 0.0 : std::exp(mLogWeight[h] - top);
        total += mLogWeight[h];
      }
      const double t = total * mUniform.Next();
      int choice = 0;
      double cumulative = 0;
      for (int h = 0; h <= G; ++h) {
        cumulative += mLogWeight[h];
        if (cumulative > t) {
          choice = h;
          break;
        }
      }
      if (choice == 0) {
        const int group = dp.AddGroup(j);
        mAtomObs[group] = -1;
        openGroup(j);
      } else {
        dp.SwitchObservationToGroup(j, choice - 1);
      }
    }
  } else {
    for (int j = 0; j < n; ++j) {
      dp.AddGroup(j);
      openGroup(j);
    }
  }

  // Atom redraw: lambda_g ~ N(P^-1 b_g, P^-1), P = n_g Q + (base precision).
  if (base == FactorBase::Wishart) mMixSS.setZero();
  for (int h = 0; h < dp.mnGroups; ++h) {
    const std::vector<int>& members = dp.mGroups[h];
    const double ng = static_cast<double>(members.size());
    mMixB.setZero();
    for (int j : members) mMixB += mFB.col(j);
    const int first = members[0];
    if (base == FactorBase::GPrior) {
      drawAtom(mMixChol, ng + g, first);  // P = (n_g + g) Q
    } else {
      mMixWork = ng * mMixQ;
      if (base == FactorBase::Wishart)
        mMixWork += mMixSigmaInv;
      else
        mMixWork.diagonal().array() += 1.0;
      mMixAtom.compute(mMixWork);
      if (mMixAtom.info() != Eigen::Success)
        FailUpdate(update, "a group's posterior precision is not positive definite");
      drawAtom(mMixAtom, 1, first);
    }
    if (base == FactorBase::Wishart) mMixSS.noalias() += F.col(first) * F.col(first).transpose();
    for (std::size_t m = 1; m < members.size(); ++m) F.col(members[m]) = F.col(first);
  }

  // The residual follows the net change of the factors, held-out columns too.
  mFZ -= F;
  mResidual.noalias() += A * mFZ;

  if (base == FactorBase::Wishart) {
    // Sigma ~ IW(nu_0 + G, Psi_0 + sum of atom outer products).
    const bool ok = mIW.Init(static_cast<int>(mPrior.mIWDf), dp.mnGroups, static_cast<int>(Kp),
                             mPrior.mIWScale, mMixSS) &&
                    mIW.Next(c.mT);
    if (!ok) {
      std::cout << "Sample F::something wrong with IW" << std::endl;
      SaveIter(0);
    }
  }
  dp.UpdateAlpha();
  return true;
}

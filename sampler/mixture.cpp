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

const char* UpdateName(int base) {
  switch (base) {
    case 2:
      return "Factor update (g-prior)";
    case 1:
      return "Factor update (inverse-Wishart)";
    default:
      return "Factor update (mixture)";
  }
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
  if (!PrepareGroupedFactors(nLatent, nH, base)) return false;
  KovaResult& c = mCurrent;
  mFZ = c.mF.middleRows(nH, mMixKp);  // the factors at the start
  AssignObservations(dp, mixture);
  RedrawAtoms(dp);

  // The residual follows the net change of the factors, held-out columns too.
  auto F = c.mF.middleRows(nH, mMixKp);
  mFZ -= F;
  mResidual.noalias() += c.mA.middleCols(nH, mMixKp) * mFZ;

  if (base == FactorBase::Wishart) {
    // Sigma | atoms ~ IW(nu_0 + G, Psi_0 + sum of atom outer products).
    const bool ok = mIW.Init(static_cast<int>(mPrior.mIWDf), dp.mnGroups,
                             static_cast<int>(mMixKp), mPrior.mIWScale, mMixSS) &&
                    mIW.Next(c.mT);
    if (!ok) {
      std::cout << "Sample F::something wrong with IW" << std::endl;
      SaveIter(0);
    }
  }
  dp.UpdateAlpha();
  return true;
}

bool Kova::PrepareGroupedFactors(int nLatent, int nH, FactorBase base) {
  KovaResult& c = mCurrent;
  const Eigen::Index Kp = mnResponses + nLatent;
  if (Kp < 1) return false;
  mMixBase = base;
  mMixNH = nH;
  mMixKp = Kp;
  mMixG = c.mG(0);
  auto fail = [&](const char* what) {
    Fail(std::string(UpdateName(static_cast<int>(base))) + " failed: " + what);
  };
  FormFactorStatistics(nH, Kp, mMixQ);

  // mMixLogC: log determinant factor of a fresh atom's marginal likelihood;
  // mMixChol factors the matrix whose inverse gives its quadratic term;
  // mMixOpen factors a single observation's posterior precision.
  switch (base) {
    case FactorBase::Standard:
      // Base N(0, I): marginal |V|^1/2 exp(b'Vb/2), V = (I + Q)^-1.
      mMixWork = mMixQ;
      mMixWork.diagonal().array() += 1.0;
      mMixChol.compute(mMixWork);
      if (mMixChol.info() != Eigen::Success) fail("I + A' Psi^-1 A is not positive definite");
      mMixLogC = -mMixChol.matrixLLT().diagonal().array().log().sum();
      mMixOpen = mMixChol;
      break;
    case FactorBase::Wishart: {
      // Base N(0, Sigma), Sigma = L L': marginal |V2|^1/2 exp(b2' V2 b2 / 2)
      // with b2 = L'b and V2 = (I + L'QL)^-1.
      mMixSigma.compute(c.mT);
      if (mMixSigma.info() != Eigen::Success) fail("the factor covariance is not positive definite");
      mMixSigmaInv.setIdentity();
      mMixSigma.solveInPlace(mMixSigmaInv);
      mMixWork.noalias() = mMixQ * mMixSigma.matrixL();
      mMixSS.noalias() = mMixSigma.matrixU() * mMixWork;
      mMixSS.diagonal().array() += 1.0;
      mMixChol.compute(mMixSS);
      if (mMixChol.info() != Eigen::Success) fail("I + L' A' Psi^-1 A L is not positive definite");
      mMixLogC = -mMixChol.matrixLLT().diagonal().array().log().sum();
      mMixWork = mMixQ + mMixSigmaInv;
      mMixOpen.compute(mMixWork);
      if (mMixOpen.info() != Eigen::Success)
        fail("A' Psi^-1 A + Sigma^-1 is not positive definite");
      break;
    }
    case FactorBase::GPrior:
      // Base N(0, (gQ)^-1): marginal (g/(1+g))^(K'/2) exp(b'Q^-1 b / (2 (1+g))).
      mMixChol.compute(mMixQ);
      if (mMixChol.info() != Eigen::Success) fail("A' Psi^-1 A is not positive definite");
      if (!(mMixG > 0)) fail("g is not positive");
      mMixLogC = 0.5 * static_cast<double>(Kp) * std::log(mMixG / (1 + mMixG));
      break;
  }
  return true;
}

double Kova::LogNewGroupWeight(Eigen::Index j, double alpha) {
  if (mMixBase == FactorBase::Wishart) {
    mMixV.noalias() = mMixSigma.matrixU() * mFB.col(j);  // L' b
  } else {
    mMixV = mFB.col(j);
  }
  mMixChol.matrixL().solveInPlace(mMixV);
  double quad = mMixV.squaredNorm();
  if (mMixBase == FactorBase::GPrior) quad /= 1 + mMixG;
  return std::log(alpha) + mMixLogC + 0.5 * quad;
}

double Kova::LogJoinWeight(Eigen::Index j, const StridedVector& lambda,
                           double quad, int nPrime) const {
  // n' exp(b_j' lambda - lambda' Q lambda / 2)
  return std::log(static_cast<double>(nPrime)) + mFB.col(j).dot(lambda) - quad;
}

int Kova::ChooseByLogWeight(std::vector<double>& logWeight, int count, double u) {
  // Weights relative to the largest, so that none overflows and the choice
  // is the one exact arithmetic would make.
  double top = kMinusInf;
  for (int h = 0; h < count; ++h) top = std::max(top, logWeight[h]);
  if (top == kMinusInf) return 0;
  double total = 0;
  for (int h = 0; h < count; ++h) {
    logWeight[h] = std::exp(logWeight[h] - top);
    total += logWeight[h];
  }
  const double t = total * u;
  double cumulative = 0;
  for (int h = 0; h < count; ++h) {
    cumulative += logWeight[h];
    if (cumulative > t) return h;
  }
  return 0;
}

void Kova::DrawFromPrecision(const Eigen::LLT<Matrix>& chol, double scale) {
  // P = scale * L L': lambda = L'^-1 (L^-1 b / sqrt(s) + z) / sqrt(s) has mean
  // P^-1 b and covariance P^-1.
  const double root = std::sqrt(scale);
  mMixV = mMixB;
  chol.matrixL().solveInPlace(mMixV);
  mMixV /= root;
  for (Eigen::Index k = 0; k < mMixKp; ++k) mMixV(k) += mNormal.Next();
  chol.matrixU().solveInPlace(mMixV);
  mMixV /= root;
}

void Kova::AssignObservations(mdp& dp, bool mixture) {
  auto F = mCurrent.mF.middleRows(mMixNH, mMixKp);
  const int n = mnObservations;
  // Draws observation j's factors from its own posterior (opening a group).
  auto openGroup = [&](int j) {
    const bool g = mMixBase == FactorBase::GPrior;
    mMixB = mFB.col(j);
    DrawFromPrecision(g ? mMixChol : mMixOpen, g ? 1 + mMixG : 1.0);
    F.col(j) = mMixV;
  };

  if (!mixture) {
    for (int j = 0; j < n; ++j) {
      dp.AddGroup(j);
      openGroup(j);
    }
    return;
  }
  std::fill(mAtomObs.begin(), mAtomObs.end(), -1);
  for (int j = 0; j < n; ++j) {
    const int G = dp.mnGroups;
    const int own = dp.mGroupOf[j];
    mLogWeight[0] = LogNewGroupWeight(j, dp.mConcentration);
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
      mLogWeight[h + 1] = LogJoinWeight(j, F.col(atom), mAtomQuad[h], others);
    }
    const int choice = ChooseByLogWeight(mLogWeight, G + 1, mUniform.Next());
    if (choice == 0) {
      const int group = dp.AddGroup(j);
      mAtomObs[group] = -1;  // its column changes now
      openGroup(j);
    } else {
      // Joining a group means taking its atom. Left at its old value, j's
      // column would stand in for the group's atom whenever j becomes the
      // smallest member, and later observations would be weighed against
      // the wrong atom.
      const std::vector<int>& members = dp.mGroups[choice - 1];
      mMixV = F.col(members[0]);
      dp.SwitchObservationToGroup(j, choice - 1);
      F.col(j) = mMixV;
    }
  }
}

void Kova::RedrawAtoms(mdp& dp) {
  auto F = mCurrent.mF.middleRows(mMixNH, mMixKp);
  if (mMixBase == FactorBase::Wishart) mMixSS.setZero();
  for (int h = 0; h < dp.mnGroups; ++h) {
    const std::vector<int>& members = dp.mGroups[h];
    const double ng = static_cast<double>(members.size());
    // The group's data enter through the sum of its members' b_j.
    mMixB.setZero();
    for (int j : members) mMixB += mFB.col(j);
    // lambda ~ N(P^-1 b, P^-1), P = n_g Q + base precision.
    const Eigen::LLT<Matrix>* chol = &mMixChol;
    double scale = 1;
    if (mMixBase == FactorBase::GPrior) {
      scale = ng + mMixG;  // P = (n_g + g) Q
    } else {
      mMixWork = ng * mMixQ;
      if (mMixBase == FactorBase::Wishart)
        mMixWork += mMixSigmaInv;
      else
        mMixWork.diagonal().array() += 1.0;
      mMixAtom.compute(mMixWork);
      if (mMixAtom.info() != Eigen::Success)
        Fail(std::string(UpdateName(static_cast<int>(mMixBase))) +
             " failed: a group's posterior precision is not positive definite");
      chol = &mMixAtom;
    }
    DrawFromPrecision(*chol, scale);
    if (mMixBase == FactorBase::Wishart) mMixSS.noalias() += mMixV * mMixV.transpose();
    for (int j : members) F.col(j) = mMixV;
  }
}

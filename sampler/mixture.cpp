// Factor updates that share atoms between observations: the
// Dirichlet-process mixture (an assignment pass by the Polya urn, then a
// redraw of every group's atom), with a standard normal, inverse-Wishart or
// g-prior base distribution. With the mixture off every observation is its
// own group and the update is an ordinary draw under that base.
//
// Each observation's data y_j do not change during the call, so
// b_j = A' Psi^-1 (y_j - A_H h_j) is formed once for all observations, and a
// group's statistic is the sum of its members' b_j.
#include <algorithm>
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
  ForgetDataFactorProduct();
  SampleFactorsByGroup(nLatent, nH, *dp, nonGaussian != 0,
                       inverseWishart ? FactorBase::Wishart : FactorBase::Standard);
}

void Kova::SampleFG(int nLatent, int nH, mdp* dp, int nonGaussian) {
  ForgetDataFactorProduct();
  if (SampleFactorsByGroup(nLatent, nH, *dp, nonGaussian != 0, FactorBase::GPrior))
    mCurrent.mG(0) = 1;
}

bool Kova::SampleFactorsByGroup(int nLatent, int nH, mdp& dp, bool mixture, FactorBase base) {
  BeginUpdate(streams::kFactors);
  if (!PrepareGroupedFactors(nLatent, nH, base)) return false;
  KovaResult& c = mCurrent;
  AssignObservations(dp, mixture);
  RedrawAtoms(dp);

  if (base == FactorBase::Wishart) {
    // Sigma | atoms ~ IW(nu_0 + G, Psi_0 + sum of atom outer products), over
    // the atoms of the kept observations.
    const bool ok = mMix.mIW.Init(static_cast<int>(mPrior.mIWDf), dp.mnGroups - dp.mnHeldOut,
                             static_cast<int>(mMix.mKp), mPrior.mIWScale, mMix.mSS) &&
                    mMix.mIW.Next(c.mT);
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
  mMix.mBase = base;
  mMix.mNH = nH;
  mMix.mKp = Kp;
  mMix.mG = c.mG(0);
  auto fail = [&](const char* what) {
    Fail(std::string(UpdateName(static_cast<int>(base))) + " failed: " + what);
  };
  FormFactorStatistics(nH, Kp, mMix.mQ);
  mMix.mBT = mFact.mFB.transpose();
  // A new Q (and the atoms redrawn since the last pass) void every cached term.
  std::fill(mMix.mAtomObs.begin(), mMix.mAtomObs.end(), -1);

  // mMix.mLogC: log determinant factor of a fresh atom's marginal likelihood;
  // mMix.mChol factors the matrix whose inverse gives its quadratic term;
  // mMix.mOpen factors a single observation's posterior precision.
  switch (base) {
    case FactorBase::Standard:
      // Base N(0, I): marginal |V|^1/2 exp(b'Vb/2), V = (I + Q)^-1.
      mMix.mWork = mMix.mQ;
      mMix.mWork.diagonal().array() += 1.0;
      mMix.mChol.compute(mMix.mWork);
      if (!Factorised(mMix.mChol)) fail("I + A' Psi^-1 A is not positive definite");
      mMix.mLogC = -mMix.mChol.matrixLLT().diagonal().array().log().sum();
      mMix.mOpen = mMix.mChol;
      break;
    case FactorBase::Wishart: {
      // Base N(0, Sigma), Sigma = L L': marginal |V2|^1/2 exp(b2' V2 b2 / 2)
      // with b2 = L'b and V2 = (I + L'QL)^-1.
      mMix.mSigma.compute(c.mT);
      if (!Factorised(mMix.mSigma)) fail("the factor covariance is not positive definite");
      mMix.mSigmaInv.setIdentity();
      mMix.mSigma.solveInPlace(mMix.mSigmaInv);
      mMix.mWork.noalias() = mMix.mQ * mMix.mSigma.matrixL();
      mMix.mSS.noalias() = mMix.mSigma.matrixU() * mMix.mWork;
      mMix.mSS.diagonal().array() += 1.0;
      mMix.mChol.compute(mMix.mSS);
      if (!Factorised(mMix.mChol)) fail("I + L' A' Psi^-1 A L is not positive definite");
      mMix.mLogC = -mMix.mChol.matrixLLT().diagonal().array().log().sum();
      mMix.mWork = mMix.mQ + mMix.mSigmaInv;
      mMix.mOpen.compute(mMix.mWork);
      if (!Factorised(mMix.mOpen))
        fail("A' Psi^-1 A + Sigma^-1 is not positive definite");
      break;
    }
    case FactorBase::GPrior:
      // Base N(0, (gQ)^-1): marginal (g/(1+g))^(K'/2) exp(b'Q^-1 b / (2 (1+g))).
      mMix.mChol.compute(mMix.mQ);
      if (!Factorised(mMix.mChol)) fail("A' Psi^-1 A is not positive definite");
      if (!(mMix.mG > 0)) fail("g is not positive");
      mMix.mLogC = 0.5 * static_cast<double>(Kp) * std::log(mMix.mG / (1 + mMix.mG));
      break;
  }
  return true;
}

double Kova::LogNewGroupWeight(Eigen::Index j, double alpha) {
  if (mMix.mBase == FactorBase::Wishart) {
    mMix.mV.noalias() = mMix.mSigma.matrixU() * mFact.mFB.col(j);  // L' b
  } else {
    mMix.mV = mFact.mFB.col(j);
  }
  mMix.mChol.matrixL().solveInPlace(mMix.mV);
  double quad = mMix.mV.squaredNorm();
  if (mMix.mBase == FactorBase::GPrior) quad /= 1 + mMix.mG;
  return std::log(alpha) + mMix.mLogC + 0.5 * quad;
}

double Kova::LogJoinWeight(Eigen::Index j, const StridedVector& lambda,
                           double quad, int nPrime) const {
  // n' exp(b_j' lambda - lambda' Q lambda / 2)
  return std::log(static_cast<double>(nPrime)) + mMix.mBT.row(j).dot(lambda.transpose()) - quad;
}

int Kova::ChooseByLogWeight(std::vector<double>& logWeight, int count, double u) {
  // Weights relative to the largest, so that none overflows and the choice
  // is the one exact arithmetic would make.
  double top = kMinusInf;
  for (int h = 0; h < count; ++h) top = std::max(top, logWeight[h]);
  if (top == kMinusInf) return 0;
  // All at once through the vectorised exp: weights far below the largest
  // are the rule here (hundreds of groups), and the scalar exp takes its
  // slow path for every one that underflows. Below e^-745 a weight is 0, as
  // the scalar exp would round it.
  Eigen::Map<Eigen::ArrayXd> w(logWeight.data(), count);
  w -= top;
  w = (w < -745).select(0.0, w.exp());
  const double total = w.sum();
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
  mMix.mV = mMix.mB;
  chol.matrixL().solveInPlace(mMix.mV);
  mMix.mV /= root;
  for (Eigen::Index k = 0; k < mMix.mKp; ++k) mMix.mV(k) += mNormal.Next();
  chol.matrixU().solveInPlace(mMix.mV);
  mMix.mV /= root;
}

void Kova::OpenGroup(Eigen::Index j) {
  const bool g = mMix.mBase == FactorBase::GPrior;
  mMix.mB = mFact.mFB.col(j);
  DrawFromPrecision(g ? mMix.mChol : mMix.mOpen, g ? 1 + mMix.mG : 1.0);
  mCurrent.mF.middleRows(mMix.mNH, mMix.mKp).col(j) = mMix.mV;
}

void Kova::AssignObservations(mdp& dp, bool mixture) {
  const int n = mnObservations;
  for (int j = 0; j < n; ++j) {
    // A held-out observation stays alone in a group of its own, outside
    // the partition that the urn, alpha and the atoms see; its factors are
    // drawn at the end of the sweep (PredictHeldOut).
    if (mKeep(j) == 0) {
      dp.AddGroup(j);
    } else if (mixture) {
      AssignObservation(dp, j);
    } else {
      dp.AddGroup(j);
      OpenGroup(j);
    }
  }
}

void Kova::PredictHeldOut(int nLatent, int nH, bool mixture, FactorBase base) {
  const Eigen::Index Kp = mnResponses + nLatent;
  if (mHeld.mIndex.empty() || Kp < 1) return;
  // The kept groups' atoms (each group's smallest member's column, which
  // every member shares) and sizes; a held-out observation's group of its
  // own is no atom of the fit.
  Eigen::Index G = 0;
  if (mixture) {
    const auto F = mCurrent.mF.middleRows(nH, Kp);
    for (int h = 0; h < mDP.mnGroups; ++h) {
      const auto members = mDP.mGroups[h];
      if (mKeep(members[0]) == 0) continue;
      mHeld.mAtoms.col(G) = F.col(members[0]);
      mHeld.mSizes(G) = static_cast<double>(members.size());
      ++G;
    }
  }
  const char* failed = DrawHeldOutFactors(nH, Kp, base, mDP.mConcentration,
                                          mHeld.mAtoms.leftCols(G), mHeld.mSizes.head(G));
  if (failed != nullptr) Fail(std::string("Held-out factor update failed: ") + failed);
}

void Kova::CacheAtom(int h, int atom) {
  const auto F = mCurrent.mF.middleRows(mMix.mNH, mMix.mKp);
  mMix.mAtomRow.row(h) = F.col(atom).transpose();
  mMix.mV.noalias() = mMix.mQ * mMix.mAtomRow.row(h).transpose();
  mMix.mAtomQuad[h] = 0.5 * mMix.mAtomRow.row(h).dot(mMix.mV.transpose());
  mMix.mAtomObs[h] = atom;
}

void Kova::AssignObservation(mdp& dp, int j) {
  auto F = mCurrent.mF.middleRows(mMix.mNH, mMix.mKp);
  const int G = dp.mnGroups;
  const int own = dp.mGroupOf[j];
  mMix.mLogWeight[0] = LogNewGroupWeight(j, dp.mConcentration);
  // Each group's n' first (0 for none), then every group's LogJoinWeight at
  // once: b_j' lambda_h by one product with the atoms' rows and log n' by
  // one vectorised log, where a dot and a log per group took most of the
  // pass.
  Eigen::Map<Eigen::ArrayXd> weight(mMix.mLogWeight.data() + 1, G);
  for (int h = 0; h < G; ++h) {
    const auto members = dp.mGroups[h];
    const int others = static_cast<int>(members.size()) - (h == own ? 1 : 0);
    weight(h) = 0;
    if (others == 0 || mKeep(members[0]) == 0) continue;  // empty, or a held-out one's
    // The atom is the column of the smallest member; its quadratic term
    // is cached in the slot, keyed by that member, until the key changes.
    const int atom = members[0];
    if (mMix.mAtomObs[h] != atom) CacheAtom(h, atom);
    weight(h) = others;
  }
  auto dot = mMix.mAtomDot.head(G);
  dot.noalias() = mMix.mAtomRow.topRows(G) * mMix.mBT.row(j).transpose();
  const Eigen::Map<const Eigen::ArrayXd> quad(mMix.mAtomQuad.data(), G);
  weight = (weight > 0).select(weight.log() + dot.array() - quad, kMinusInf);
  const int choice = ChooseByLogWeight(mMix.mLogWeight, G + 1, mUniform.Next());
  // A slot's key must stay one of its members. Leaving, j takes a new
  // column; were its key kept, the slot emptied later and given the last
  // group, whose smallest member is j, would match it and serve the term
  // of j's old column.
  if (choice != own + 1 && mMix.mAtomObs[own] == j) mMix.mAtomObs[own] = -1;
  if (choice == 0) {
    const int group = dp.AddGroup(j);
    mMix.mAtomObs[group] = -1;  // its column changes now
    OpenGroup(j);
  } else {
    // Joining a group means taking its atom. Left at its old value, j's
    // column would stand in for the group's atom whenever j becomes the
    // smallest member, and later observations would be weighed against
    // the wrong atom.
    const auto members = dp.mGroups[choice - 1];
    mMix.mV = F.col(members[0]);
    dp.SwitchObservationToGroup(j, choice - 1);
    F.col(j) = mMix.mV;
  }
}

double Kova::LargestAtomCacheError(const mdp& dp) const {
  const auto F = mCurrent.mF.middleRows(mMix.mNH, mMix.mKp);
  double worst = 0;
  for (int h = 0; h < dp.mnGroups; ++h) {
    const int atom = dp.mGroups[h][0];
    if (mMix.mAtomObs[h] != atom) continue;  // recomputed before its next use
    const Eigen::VectorXd lambda = F.col(atom);
    const double exact = 0.5 * lambda.dot(mMix.mQ * lambda);
    worst = std::max(worst, std::fabs(mMix.mAtomQuad[h] - exact) / std::max(1.0, std::fabs(exact)));
    const double scale = std::max(1.0, lambda.cwiseAbs().maxCoeff());
    worst = std::max(worst, (mMix.mAtomRow.row(h).transpose() - lambda).cwiseAbs().maxCoeff() / scale);
  }
  return worst;
}

void Kova::RedrawAtoms(mdp& dp) {
  auto F = mCurrent.mF.middleRows(mMix.mNH, mMix.mKp);
  if (mMix.mBase == FactorBase::Wishart) mMix.mSS.setZero();
  for (int h = 0; h < dp.mnGroups; ++h) {
    const auto members = dp.mGroups[h];
    // The group's data enter through the sum of its members' b_j, over kept
    // members only. A group of held-out observations alone is no atom of the
    // fit: their columns are drawn from the predictive at the sweep's end.
    int kept = 0;
    mMix.mB.setZero();
    for (int j : members) {
      if (mKeep(j) == 0) continue;
      mMix.mB += mFact.mFB.col(j);
      ++kept;
    }
    if (kept == 0) continue;
    const double ng = static_cast<double>(kept);
    // lambda ~ N(P^-1 b, P^-1), P = n_g Q + base precision.
    const Eigen::LLT<Matrix>* chol = &mMix.mChol;
    double scale = 1;
    if (mMix.mBase == FactorBase::GPrior) {
      scale = ng + mMix.mG;  // P = (n_g + g) Q
    } else {
      mMix.mWork = ng * mMix.mQ;
      if (mMix.mBase == FactorBase::Wishart)
        mMix.mWork += mMix.mSigmaInv;
      else
        mMix.mWork.diagonal().array() += 1.0;
      mMix.mAtom.compute(mMix.mWork);
      if (!Factorised(mMix.mAtom))
        Fail(std::string(UpdateName(static_cast<int>(mMix.mBase))) +
             " failed: a group's posterior precision is not positive definite");
      chol = &mMix.mAtom;
    }
    DrawFromPrecision(*chol, scale);
    if (mMix.mBase == FactorBase::Wishart) mMix.mSS.noalias() += mMix.mV * mMix.mV.transpose();
    for (int j : members) F.col(j) = mMix.mV;
  }
}

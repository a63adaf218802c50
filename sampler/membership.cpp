// Which X rows load on a response's own factor: a birth-and-death move with
// that factor integrated out.
//
// Why. A response's own factor f_y is held only by the response (and by
// the few rows that load on it). An X row can take it over as a factor of
// its own: its noise splits into a_iy^2 f_y and psi_i, which the data cannot
// tell apart, and f_y then follows that row's noise. Leaving such a state
// takes a_iy to 0 while f_y still fits the row, which the loadings update,
// given f_y, almost never does; so chains keep different rows on f_y for
// thousands of sweeps. Here the row's loading changes with f_y integrated
// out, so f_y does not hold it in place.
//
// The marginal. Let S be the rows with a_iy != 0 (the response's own
// loading among them), e_i row i's residual without f_y over the kept
// observations, lambda = sum over S of a_iy^2 / psi_i, beta_j = sum over S
// of a_iy e_ij / psi_i, and for the groups h of the factor distribution
// (each kept observation its own without the mixture; a group shares one
// standard normal f_y) B_h = sum over members of beta_j and n_h their
// number. With f_y integrated out, by Sherman-Morrison per group,
//   log p(e | a_.y) = sum_h [-1/2 log(1 + n_h lambda) + B_h^2 / (2 (1 + n_h lambda))]
//                     - 1/2 sum over S and j of e_ij^2 / psi_i + const,
// and changing a_iy by d changes lambda by ((a + d)^2 - a^2) / psi_i and B_h
// by d E_ih / psi_i, E_ih the sum of row i's e over the members of h; the
// last sum does not change (a row's own term is in it either way).
//
// The move. With probability 1/2 a birth: an X row drawn uniformly from the
// free rows that are out gets a loading from q(a) = N(b, 2 v), the row's
// conditional given f_y at its posterior mean without the row; with
// probability 1/2 a death: a row drawn uniformly from those in goes out.
// Metropolis-Hastings with the spike-and-slab prior (inclusion probability
// rho_y, or the loading's own pi; slab N(0, tau_y)) and the selection
// probabilities: for a birth of row i from the E rows out to a loading a
// (I rows in before),
//   log alpha = dlog p(e) + log(pi / (1 - pi)) + log N(a; 0, tau) - log q(a)
//               + log E - log(I + 1),
// and a death is its reverse. f_y is then drawn from its full conditional
// given every row: per group N(B_h / (1 + n_h lambda), 1 / (1 + n_h lambda)).
// Only for the standard normal base (with or without the mixture): under
// the inverse-Wishart prior the factor's prior depends on the other factors
// of its atom, under the g-prior on the loadings themselves.
#include <cmath>

#include "sampler/keptgroups.h"
#include "sampler/kova.h"

namespace {

constexpr int kProposalsPerFactor = 8;
constexpr double kProposalInflation = 2;

double LogNormal(double x, double mean, double var) {
  const double d = x - mean;
  return -0.5 * std::log(2 * M_PI * var) - 0.5 * d * d / var;
}

}  // namespace

double Kova::LogFactorMarginal(double lambda, Eigen::Index G, double d, double psi) const {
  const ResponseBlockScratch& s = mBlock;
  double total = 0;
  for (Eigen::Index h = 0; h < G; ++h) {
    const double nh = s.mCount(h);
    if (nh == 0) continue;
    const double B = s.mMean(h) + d * s.mGroupResidual(h) / psi;
    total += -0.5 * std::log1p(nh * lambda) + 0.5 * B * B / (1 + nh * lambda);
  }
  return total;
}

void Kova::SampleFactorMembership(int nLatent, int nH, int withPib2, bool mixture) {
  BeginUpdate(streams::kMembership);
  const int q = mnResponses;
  if (q == 0 || mnObservations == 0) return;
  KovaResult& c = mCurrent;
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index n = mnObservations, m = mnRows;
  const Eigen::Index K = nH + q + nLatent;
  auto F = c.mF.topRows(K);

  const Eigen::Index G = sampler_groups::GroupKept(mKeep, mDP, mixture, s.mGroup);

  for (int r = 0; r < q; ++r) {
    const Eigen::Index y = nH + r;
    const double tau = c.mTau(y);
    if (!(tau > 0)) continue;
    s.mFK = F;
    s.mFK.array().rowwise() *= mKeep.transpose().array();

    // lambda, beta and the group sums B_h (in mMean) of the rows on f_y.
    double lambda = GatherRowsOnFactor(y, K, -1, G);

    // The free X rows on f_y, in and out; a move carries its row across.
    s.mRowsIn.clear();
    s.mRowsOut.clear();
    for (Eigen::Index i = q; i < m; ++i) {
      if (GetBMask(static_cast<int>(i), static_cast<int>(y), nH, 0) != 2) continue;
      (c.mA(i, y) != 0 ? s.mRowsIn : s.mRowsOut).push_back(static_cast<int>(i));
    }
    for (int proposal = 0; proposal < kProposalsPerFactor; ++proposal) {
      const bool birth = mUniform.Next() < 0.5;
      std::vector<int>& fromRows = birth ? s.mRowsOut : s.mRowsIn;
      std::vector<int>& toRows = birth ? s.mRowsIn : s.mRowsOut;
      const int from = static_cast<int>(fromRows.size());
      if (from == 0) continue;
      const int in = static_cast<int>(s.mRowsIn.size()), out = static_cast<int>(s.mRowsOut.size());
      int pick = static_cast<int>(mUniform.Next() * from);
      if (pick >= from) pick = from - 1;
      const Eigen::Index i = fromRows[pick];
      const double a = c.mA(i, y), psi = c.mPsi(i);
      // Row i's residual without f_y, its group sums E_ih, and the
      // posterior mean of f_y without the row (for the proposal).
      ResidualRow(i);
      s.mResidual = mRowWork + a * F.row(y).transpose();
      s.mGroupResidual.head(G).setZero();
      for (Eigen::Index j = 0; j < n; ++j)
        if (s.mGroup[j] >= 0) s.mGroupResidual(s.mGroup[j]) += s.mResidual(j);
      const double lambdaOut = lambda - a * a / psi;
      double em = 0, mm = 0;
      for (Eigen::Index j = 0; j < n; ++j) {
        const int h = s.mGroup[j];
        if (h < 0) continue;
        const double mean =
            (s.mMean(h) - a * s.mGroupResidual(h) / psi) / (1 + s.mCount(h) * lambdaOut);
        em += s.mResidual(j) * mean;
        mm += mean * mean;
      }
      const double precision = mm / psi + 1 / tau;
      const double qMean = em / psi / precision, qVar = kProposalInflation / precision;
      const double prior = withPib2 ? c.mPib2(i, y) : c.mPib(y);
      const double logOdds = std::log(prior) - std::log1p(-prior);
      const double now = LogFactorMarginal(lambda, G, 0, psi);
      double logAlpha = 0, next = 0;
      if (birth) {
        next = qMean + std::sqrt(qVar) * mNormal.Next();
        logAlpha = LogFactorMarginal(lambda + next * next / psi, G, next, psi) - now + logOdds +
                   LogNormal(next, 0, tau) - LogNormal(next, qMean, qVar) +
                   std::log(static_cast<double>(out)) - std::log(static_cast<double>(in + 1));
      } else {
        next = 0;
        logAlpha = LogFactorMarginal(lambdaOut, G, -a, psi) - now - logOdds -
                   LogNormal(a, 0, tau) + LogNormal(a, qMean, qVar) +
                   std::log(static_cast<double>(in)) - std::log(static_cast<double>(out + 1));
      }
      if (!(std::log(mUniform.Next()) < logAlpha)) continue;
      const double d = next - a;
      lambda += (next * next - a * a) / psi;
      for (Eigen::Index h = 0; h < G; ++h) s.mMean(h) += d * s.mGroupResidual(h) / psi;
      c.mA(i, y) = next;
      toRows.push_back(static_cast<int>(i));
      fromRows[pick] = fromRows.back();
      fromRows.pop_back();
      if (mPsiQCurrent) {
        // Row i's fit changed by d f_y.
        const double cross = s.mResidual.dot(s.mFK.row(y).transpose()) -
                             a * s.mFK.row(y).squaredNorm();
        mPsiQ(i) += -2 * d * cross + d * d * s.mFK.row(y).squaredNorm();
        if (!(mPsiQ(i) > 1e-6 * mRowNorm(i))) mPsiQ(i) = ResidualRowSquares(i);
      }
    }

    // f_y from its full conditional given every row.
    for (Eigen::Index h = 0; h < G; ++h) {
      if (s.mCount(h) == 0) continue;
      const double p = 1 + s.mCount(h) * lambda;
      s.mDraw(h) = s.mMean(h) / p + mNormal.Next() / std::sqrt(p);
    }
    s.mDelta.setZero();
    for (Eigen::Index j = 0; j < n; ++j) {
      const int h = s.mGroup[j];
      if (h < 0) continue;
      s.mDelta(j) = s.mDraw(h) - F(y, j);
      F(y, j) = s.mDraw(h);
    }
    UpdateSquaresForFactorChange(y, K);
  }
}

double Kova::GatherRowsOnFactor(Eigen::Index y, Eigen::Index K, Eigen::Index skip,
                                Eigen::Index G) {
  ResponseBlockScratch& s = mBlock;
  const KovaResult& c = mCurrent;
  double lambda = 0;
  s.mBeta.setZero();
  s.mCoef.setZero(K);
  for (Eigen::Index i = 0; i < mnRows; ++i) {
    const double a = c.mA(i, y);
    if (i == skip || a == 0) continue;
    const double t = a / c.mPsi(i);
    lambda += a * t;
    s.mBeta.noalias() += t * ModelledRow(i).transpose();
    s.mCoef.noalias() += t * c.mA.row(i).head(K).transpose();
  }
  s.mCoef(y) = 0;
  s.mBeta.noalias() -= c.mF.topRows(K).transpose() * s.mCoef;
  s.mCount.head(G).setZero();
  s.mMean.head(G).setZero();
  for (Eigen::Index j = 0; j < mnObservations; ++j) {
    const int h = s.mGroup[j];
    if (h < 0) continue;
    s.mCount(h) += 1;
    s.mMean(h) += s.mBeta(j);
  }
  return lambda;
}

void Kova::UpdateSquaresForFactorChange(Eigen::Index y, Eigen::Index K) {
  if (!mPsiQCurrent) return;
  // ||e - a f'||^2 = ||e - a f||^2 - 2 a (e - a f).delta + a^2 ||delta||^2,
  // with e - a f the row's residual before the change; mFK holds the
  // factors before it.
  ResponseBlockScratch& s = mBlock;
  const KovaResult& c = mCurrent;
  s.mCoef.noalias() = s.mFK * s.mDelta;
  const double shift = s.mDelta.squaredNorm();
  for (Eigen::Index i = 0; i < mnRows; ++i) {
    const double a = c.mA(i, y);
    if (a == 0) continue;
    const double cross =
        ModelledRow(i).dot(s.mDelta.transpose()) - c.mA.row(i).head(K).dot(s.mCoef.transpose());
    const double rss = mPsiQ(i) - 2 * a * cross + a * a * shift;
    mPsiQ(i) = rss > 1e-6 * mRowNorm(i) ? rss : ResidualRowSquares(i);
  }
}

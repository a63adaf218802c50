// Which X rows load on a response's own factor: birth-and-death moves of
// one row and of a pair of rows, with that factor integrated out.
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
// free rows that are out gets a loading; with probability 1/2 a death: a row
// drawn uniformly from those in goes out. The row's psi moves with it: a
// row on f_y splits its noise into a^2 f_y and psi, so psi + a^2 w stays
// near the row's variance (w the variance of f_y given the other rows), and
// a death at the small psi of a row in, or a birth at the large psi of a row
// out, would fit the row badly and be turned down. So:
//   a death draws psi' from its conditional without f_y: 1/psi' ~
//     Gamma((n + a_psi)/2, rate (SS + b_psi)/2), SS the row's sum of
//     squares e.e over the n kept observations;
//   a birth draws a from q(a) = N(b, 2 v), the row's conditional given f_y
//     at m_h, its posterior mean without the row, with the variance
//     (SS + b_psi) / (n + a_psi) in place of psi; then the row's variance
//     given f_y at m, V ~ 1/V Gamma((n + a_psi)/2, rate (R(a) + b_psi)/2)
//     with R(a) = sum over kept j of (e_j - a m_h(j))^2, and psi' = V - a^2
//     wBar, wBar the mean of w_h = 1 / (1 + n_h lambda) over the kept
//     observations without the row (a psi' at or below 0 is turned down).
// Neither proposal depends on the row's current a or psi, so a death's
// reverse is the birth from the state it leaves. Metropolis-Hastings with
// the spike-and-slab prior (inclusion probability p = rho_y, or rho_y E[pi]
// with the loading's own pi integrated out and drawn given the new loading
// after a move; slab N(0, tau_y)), the psi prior and the row's own terms
// -n/2 log psi - SS / (2 psi), and the selection probabilities: for a
// birth of row i from the E rows out to (a, psi') from psi (I rows in
// before),
//   log alpha = dlog p(e) + log(p / (1 - p)) + log N(a; 0, tau)
//               + log p(e_i, psi' | a) - log p(e_i, psi | 0)
//               - log q(a) - log q(psi' | a) + log q_death(psi)
//               + log E - log(I + 1),
// and a death is its reverse. f_y is then drawn from its full conditional
// given every row: per group N(B_h / (1 + n_h lambda), 1 / (1 + n_h lambda)).
// Only for the standard normal base (with or without the mixture): under
// the inverse-Wishart prior the factor's prior depends on the other factors
// of its atom, under the g-prior on the loadings themselves.
//
// Pairs. Two noise rows whose residuals are correlated by chance (with n
// near 100 and a few hundred rows, many pairs have |r| near 0.4) can share
// f_y as a factor for their common noise: a genuine mode of the posterior.
// But the single-row move reaches it only through "one of them on f_y",
// which gains nothing from f_y and pays the slab prior, e^-5 below both
// states; chains then differ in whether they hold the pair for their whole
// length. The pair move births and deaths two rows at once, f_y integrated
// out as above: with changes d, d2 of rows i, i2, lambda changes by
// ((a + d)^2 - a^2) / psi_i + ((a2 + d2)^2 - a2^2) / psi_i2 and B_h by
// d E_ih / psi_i + d2 E_i2h / psi_i2 (LogPairMarginal).
//   Pair death: a pair drawn uniformly from the I free rows in,
// 2 / (I (I - 1)), both loadings to 0. Pair birth: a row i drawn uniformly
// from the E free rows out, then a partner k among the other rows out with
// probability w_ik / W_i, W_i = sum over the others of w_ik, where
//   w_ik = exp(min(c z_ik^2 / 2, cap)),  z_ik = e_i.e_k / sqrt(n psi_i psi_k),
// e the rows' residuals without f_y over the n kept observations: a shared
// factor gains about n r^2 / 2 = z^2 / 2 in log likelihood, so the weight
// leans towards the pairs the mode is made of. w and e do not depend on the
// rows' own loadings on f_y, so the reverse of a death sees the same ones.
// The unordered pair is proposed with
//   q(i, k) = w_ik / E (1 / W_i + 1 / W_k),
// which needs row k's products as well as row i's: e_k.e_i for every row k
// is y_k.e_i - sum over l != y of a_kl (f_l.e_i), two products with the
// data per proposal, no residual matrix. With the pair in index order
// (lo, hi), the loadings come from a_lo ~ N(b_lo, 2 v_lo), the row's
// conditional given f_y at its posterior mean without either row, then
// a_hi ~ N(b_hi, 2 v_hi), given f_y at its posterior mean with row lo at
// a_lo, so that the second loading follows the first's sign. For a birth
// from I in and E out to a_lo, a_hi,
//   log alpha = dlog p(e) + sum over both rows of [log(p / (1 - p))
//               + log N(a; 0, tau)] - log q(a_lo) - log q(a_hi | a_lo)
//               + log(2 / ((I + 2) (I + 1))) - log q(lo, hi),
// q(lo, hi) over the E rows out; a death is its reverse, with I rows in
// and q(lo, hi) over the E + 2 rows out once both are. p is the inclusion
// probability with the loadings' own pi integrated out, rho_y E[pi] (or
// rho_y without them): a loading whose pi is 0 cannot be born given it, and
// most loadings out have pi at 0. Each row's psi moves with its loading as
// in the single-row move: a death draws both psi from their conditionals
// without f_y, a birth draws row lo's (a, psi) given the rows without the
// pair and then row hi's given those and row lo; the partner weights of a
// death's reverse are those at the psi it draws. The moved rows' pi are
// then drawn given their new loadings, and f_y from its conditional as
// above.
#include <algorithm>
#include <cmath>
#include <utility>

#include "sampler/keptgroups.h"
#include "sampler/kova.h"
#include "util/stat.h"

namespace {

using util::LogInverseGamma;

constexpr int kProposalsPerFactor = 8;
constexpr double kProposalInflation = 2;
// The pair move: proposals per response factor and sweep; the tilt c of the
// partner weight exp(c z^2 / 2) (below 1, so that the weights of rows whose
// residuals are independent have a finite mean, 1 / sqrt(1 - c)) and the
// largest log weight.
constexpr int kPairProposals = 1;
constexpr double kPartnerTilt = 0.75;
constexpr double kPartnerCap = 30;

// Removes `row` from `rows` (its order does not matter).
void RemoveRow(std::vector<int>& rows, Eigen::Index row) {
  for (std::size_t o = 0; o < rows.size(); ++o)
    if (rows[o] == row) {
      rows[o] = rows.back();
      rows.pop_back();
      return;
    }
}

// The free X rows of column y (responses and fixed loadings left out), into
// those with a loading on it and those without.
void SplitFreeRows(const Kova& K, Eigen::Index y, int nH, std::vector<int>& in,
                   std::vector<int>& out) {
  in.clear();
  out.clear();
  for (Eigen::Index i = K.mnResponses; i < K.mnRows; ++i) {
    if (K.GetBMask(static_cast<int>(i), static_cast<int>(y), nH, 0) != 2) continue;
    (K.mCurrent.mA(i, y) != 0 ? in : out).push_back(static_cast<int>(i));
  }
}

// The sums of e over the members of each of the G groups (-1: no group).
void SumOverGroups(const Array1D<double>& e, const std::vector<int>& group, Eigen::Index G,
                   Eigen::VectorXd& sums) {
  sums.head(G).setZero();
  for (std::size_t j = 0; j < group.size(); ++j)
    if (group[j] >= 0) sums(group[j]) += e(static_cast<Eigen::Index>(j));
}

double LogNormal(double x, double mean, double var) {
  const double d = x - mean;
  return -0.5 * std::log(2 * M_PI * var) - 0.5 * d * d / var;
}

// What the moves' psi draws share: the kept observations n, the psi
// prior's a and b, the shape (n + a)/2 of 1/psi given the row, and the
// slab variance of the factor.
struct RowPrior {
  double kept, psiA, psiB, shape, tau;
};

// A row's birth proposal onto f_y: its loading from N(mean, var), the row's
// conditional given f_y at m_h (f_y's posterior mean given the other rows
// on it) with the variance the row has without f_y in place of its psi;
// then its variance given f_y at m, V = psi + a^2 wBar with 1/V ~
// Gamma(shape, Rate(a)), wBar the mean over the kept observations of f_y's
// variance w_h there. em = e.m and mm = m.m over the kept observations, ss
// = e.e.
struct RowProposal {
  double mean = 0, var = 0, em = 0, mm = 0, wBar = 0, ss = 0, psiB = 0, shape = 0;

  double Rate(double load) const { return 0.5 * (ss - 2 * load * em + load * load * mm + psiB); }
  // psi given the drawn loading; at or below 0 it is outside the target,
  // and the move is turned down.
  double DrawPsi(double load, Gamma& gamma) const {
    return Rate(load) / gamma.Next() - load * load * wBar;
  }
  double LogDensity(double load, double psi) const {
    return LogNormal(load, mean, var) + LogInverseGamma(psi + load * load * wBar, shape, Rate(load));
  }
};

// The proposal of a row with residual group sums E and kept sum of squares
// ss, given the other rows on f_y (lambda and group sums `base`), plus one
// more row with loading d, variance psi and group sums Ed.
RowProposal ProposeOnFactor(const RowPrior& prior, double lambda, const Eigen::VectorXd& base,
                            const Eigen::VectorXd& count, Eigen::Index G, double d, double psi,
                            const Eigen::VectorXd& Ed, const Eigen::VectorXd& E, double ss) {
  const double lam = lambda + d * d / psi;
  RowProposal r;
  r.ss = ss;
  r.psiB = prior.psiB;
  r.shape = prior.shape;
  double wSum = 0;
  for (Eigen::Index h = 0; h < G; ++h) {
    const double nh = count(h);
    if (nh == 0) continue;
    const double w = 1 / (1 + nh * lam);
    const double f = (base(h) + d * Ed(h) / psi) * w;
    r.em += f * E(h);
    r.mm += nh * f * f;
    wSum += nh * w;
  }
  r.wBar = wSum / prior.kept;
  const double psiRef = (ss + prior.psiB) / (prior.kept + prior.psiA);
  const double precision = r.mm / psiRef + 1 / prior.tau;
  r.mean = r.em / psiRef / precision;
  r.var = kProposalInflation / precision;
  return r;
}

// A row's own terms of the target at psi: -(n + a)/2 - 1 times log psi,
// less (SS + b) / (2 psi), `rate` = (SS + b)/2.
double RowTerms(const RowPrior& prior, double psi, double rate) {
  return -(prior.shape + 1) * std::log(psi) - rate / psi;
}

}  // namespace

double Kova::LogFactorMarginal(double lambda, Eigen::Index G, double d, double psi,
                               const Eigen::VectorXd& base) const {
  const ResponseBlockScratch& s = mBlock;
  double total = 0;
  for (Eigen::Index h = 0; h < G; ++h) {
    const double nh = s.mCount(h);
    if (nh == 0) continue;
    const double B = base(h) + d * s.mGroupResidual(h) / psi;
    total += -0.5 * std::log1p(nh * lambda) + 0.5 * B * B / (1 + nh * lambda);
  }
  return total;
}

void Kova::SampleFactorMembership(int nLatent, int nH, int withPib2, bool mixture) {
  ProductResponseRowsRedrawn(nH);
  BeginUpdate(streams::kMembership);
  const int q = mnResponses;
  if (q == 0 || mnObservations == 0) return;
  KovaResult& c = mCurrent;
  ResponseBlockScratch& s = mBlock;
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
    if (mShare)
      SplitSharedFreeRows(y, nH, s.mRowsIn, s.mRowsOut);
    else
      SplitFreeRows(*this, y, nH, s.mRowsIn, s.mRowsOut);
    // A row's psi moves with its loading: 1/psi ~ Gamma(a/2, b/2) a priori,
    // Gamma((n + a)/2, .) given the kept observations.
    const double kept = mKeep.sum(), psiA = mPrior.PsiA(), psiB = mPrior.PsiB();
    const double shapeIn = 0.5 * (kept + psiA);
    const RowPrior rowPrior{kept, psiA, psiB, shapeIn, tau};
    Gamma gammaIn(shapeIn);
    bool changed = false;
    for (int proposal = 0; proposal < kProposalsPerFactor; ++proposal) {
      const bool birth = mUniform.Next() < 0.5;
      std::vector<int>& fromRows = birth ? s.mRowsOut : s.mRowsIn;
      std::vector<int>& toRows = birth ? s.mRowsIn : s.mRowsOut;
      const int from = static_cast<int>(fromRows.size());
      if (from == 0) continue;
      const int in = static_cast<int>(s.mRowsIn.size()), out = static_cast<int>(s.mRowsOut.size());
      int pick = static_cast<int>(mUniform.Next() * from);
      if (pick >= from) pick = from - 1;
      // With the rows shared the lists hold entries for the rows: the
      // process holding the row forms its numbers and sends them.
      const Eigen::Index row = fromRows[pick];
      const Eigen::Index i = mShare ? EntryRow(row) : row;
      double a = 0, psi = 1, SS = 0;
      if (i >= 0) {
        a = c.mA(i, y);
        psi = c.mPsi(i);
        // Row i's residual without f_y, its group sums E_ih and its sum of
        // squares over the kept observations.
        ResidualRow(i);
        s.mResidual = mRowWork + a * F.row(y).transpose();
        SumOverGroups(s.mResidual, s.mGroup, G, s.mGroupResidual);
        SS = s.mResidual.cwiseProduct(mKeep).squaredNorm();
      }
      if (mShare) SendRowProposal(row, G, a, psi, SS);
      // What the other rows say of f_y: lambda and the group sums without
      // row i.
      const double lambdaOut = lambda - a * a / psi;
      for (Eigen::Index h = 0; h < G; ++h)
        s.mPairBase(h) = s.mMean(h) - a * s.mGroupResidual(h) / psi;
      const RowProposal birthOf = ProposeOnFactor(rowPrior, lambdaOut, s.mPairBase, s.mCount, G,
                                                  0, 1, s.mGroupResidual, s.mGroupResidual, SS);
      // The row's own pi integrated out, P(a != 0 | rho) = rho E[pi], and
      // drawn given the new loading once the move is taken (as in the
      // loadings update and the pair move).
      const double prior = mPrior.LoadingInclusion(c.mPib(y), withPib2);
      const double logOdds = KovaPrior::LogOdds(prior);
      const double rateOut = 0.5 * (SS + psiB);
      // log of the target at (a, psi), f_y integrated out, less what does
      // not change with the row.
      auto target = [&](double load, double var) {
        double t = RowTerms(rowPrior, var, rateOut) +
                   LogFactorMarginal(lambdaOut + load * load / var, G, load, var, s.mPairBase);
        if (load != 0) t += logOdds + LogNormal(load, 0, tau);
        return t;
      };
      double logAlpha = 0, next = 0, nextPsi = 0;
      if (birth) {
        next = birthOf.mean + std::sqrt(birthOf.var) * mNormal.Next();
        nextPsi = birthOf.DrawPsi(next, gammaIn);
        if (!(nextPsi > 0)) continue;
        logAlpha = target(next, nextPsi) - target(0, psi) + LogInverseGamma(psi, shapeIn, rateOut) -
                   birthOf.LogDensity(next, nextPsi) + std::log(static_cast<double>(out)) -
                   std::log(static_cast<double>(in + 1));
      } else {
        next = 0;
        nextPsi = rateOut / gammaIn.Next();
        logAlpha = target(0, nextPsi) - target(a, psi) + birthOf.LogDensity(a, psi) -
                   LogInverseGamma(nextPsi, shapeIn, rateOut) + std::log(static_cast<double>(in)) -
                   std::log(static_cast<double>(out + 1));
      }
      if (!(std::log(mUniform.Next()) < logAlpha)) continue;
      changed = true;
      const double d = next - a;
      lambda = lambdaOut + next * next / nextPsi;
      for (Eigen::Index h = 0; h < G; ++h)
        s.mMean(h) = s.mPairBase(h) + next * s.mGroupResidual(h) / nextPsi;
      // Every process draws the new pi, so that their streams stay alike.
      const double pi = withPib2 ? mPrior.SamplePiIJ(static_cast<int>(y), next, c.mPib(y)) : 0;
      toRows.push_back(static_cast<int>(row));
      fromRows[pick] = fromRows.back();
      fromRows.pop_back();
      if (i < 0) continue;
      c.mA(i, y) = next;
      c.mPsi(i) = nextPsi;
      if (withPib2) c.mPib2(i, y) = pi;
      if (mPsiQCurrent) {
        // Row i's fit changed by d f_y.
        const double cross = s.mResidual.dot(s.mFK.row(y).transpose()) -
                             a * s.mFK.row(y).squaredNorm();
        mPsiQ(i) += -2 * d * cross + d * d * s.mFK.row(y).squaredNorm();
        if (!(mPsiQ(i) > 1e-6 * mRowNorm(i))) mPsiQ(i) = ResidualRowSquares(i);
      }
    }

    // f_y given every row, once a move was taken. A proposal turned down
    // depends on the loadings alone (f_y integrated out), so the f_y they
    // leave is still a draw of its conditional.
    if (changed) DrawFactorGivenRows(y, K, G, lambda);
  }
}

void Kova::DrawFactorGivenRows(Eigen::Index y, Eigen::Index K, Eigen::Index G, double lambda) {
  ResponseBlockScratch& s = mBlock;
  auto F = mCurrent.mF.topRows(K);
  // f_y from its full conditional given every row.
  for (Eigen::Index h = 0; h < G; ++h) {
    if (s.mCount(h) == 0) continue;
    const double p = 1 + s.mCount(h) * lambda;
    s.mDraw(h) = s.mMean(h) / p + mNormal.Next() / std::sqrt(p);
  }
  s.mDelta.setZero();
  for (Eigen::Index j = 0; j < mnObservations; ++j) {
    const int h = s.mGroup[j];
    if (h < 0) continue;
    s.mDelta(j) = s.mDraw(h) - F(y, j);
    F(y, j) = s.mDraw(h);
  }
  UpdateSquaresForFactorChange(y, K);
}

double Kova::GatherRowsOnFactor(Eigen::Index y, Eigen::Index K, Eigen::Index skip,
                                Eigen::Index G) {
  ResponseBlockScratch& s = mBlock;
  const KovaResult& c = mCurrent;
  double lambda = 0;
  s.mCoef.setZero(K);
  const Eigen::Index slot = y - mH.cols();
  if (slot < 0 || slot >= static_cast<Eigen::Index>(s.mYtFormed.size())) {
    s.mBeta.setZero();
    for (Eigen::Index i = OwnFrom(); i < mnRows; ++i) {
      const double a = c.mA(i, y);
      if (i == skip || a == 0) continue;
      const double t = a / c.mPsi(i);
      lambda += a * t;
      s.mBeta.noalias() += t * ModelledRow(i).transpose();
      s.mCoef.noalias() += t * c.mA.row(i).head(K).transpose();
    }
  } else {
    // Y' t of every row from the one kept for y (mYt), then row skip's
    // share taken off. A factor's first gather forms those of every
    // response factor not yet formed, in the same walk down the rows.
    auto Yt = s.mYt.row(slot);
    auto held = s.mYtWeight.row(slot);
    const Eigen::Index q = mnResponses, y0 = y - slot;
    const bool formed = s.mYtFormed[static_cast<std::size_t>(slot)] != 0;
    if (!formed) {
      for (Eigen::Index o = 0; o < q; ++o)
        if (!s.mYtFormed[static_cast<std::size_t>(o)]) s.mYt.row(o).setZero();
    }
    for (Eigen::Index i = OwnFrom(); i < mnRows; ++i) {
      const double a = c.mA(i, y);
      const double t = a == 0 ? 0.0 : a / c.mPsi(i);
      const double d = formed ? t - held(i) : t;
      if (d != 0) Yt.noalias() += d * ModelledRow(i);
      held(i) = t;
      if (!formed) {
        for (Eigen::Index o = 0; o < q; ++o) {
          if (o == slot || s.mYtFormed[static_cast<std::size_t>(o)]) continue;
          const double ao = c.mA(i, y0 + o);
          const double to = ao == 0 ? 0.0 : ao / c.mPsi(i);
          if (to != 0) s.mYt.row(o).noalias() += to * ModelledRow(i);
          s.mYtWeight(o, i) = to;
        }
      }
      if (i == skip || a == 0) continue;
      lambda += a * t;
      s.mCoef.noalias() += t * c.mA.row(i).head(K).transpose();
    }
    if (!formed) std::fill(s.mYtFormed.begin(), s.mYtFormed.end(), 1);
    s.mBeta = Yt.transpose();
    if (skip >= OwnFrom() && held(skip) != 0)
      s.mBeta.noalias() -= held(skip) * ModelledRow(skip).transpose();
  }
  if (mShare) SumRowsOnFactor(lambda);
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

void Kova::SplitSharedFreeRows(Eigen::Index y, int nH, std::vector<int>& in,
                               std::vector<int>& out) {
  // Each process holds a run of rows: its rows in and out after those of
  // the processes before it are the lists' rows in row order.
  const Eigen::Index q = mnResponses, parts = mShare->Parts();
  mOwnIn.clear();
  mOwnOut.clear();
  for (Eigen::Index i = std::max(q, OwnFrom()); i < mnRows; ++i) {
    if (GetBMask(static_cast<int>(i), static_cast<int>(y), nH, 0) != 2) continue;
    (mCurrent.mA(i, y) != 0 ? mOwnIn : mOwnOut).push_back(static_cast<int>(i));
  }
  double counts[2] = {static_cast<double>(mOwnIn.size()), static_cast<double>(mOwnOut.size())};
  mShare->Gather(counts, 2, mShareGathered.data());
  Eigen::Index at = 0;
  for (int side = 0; side < 2; ++side)
    for (Eigen::Index p = 0; p < parts; ++p) {
      mListFrom[static_cast<std::size_t>(side * parts + p)] = at;
      at += static_cast<Eigen::Index>(mShareGathered[static_cast<std::size_t>(2 * p + side)]);
    }
  mListFrom[static_cast<std::size_t>(2 * parts)] = at;
  const Eigen::Index allIn = mListFrom[static_cast<std::size_t>(parts)];
  in.clear();
  out.clear();
  for (Eigen::Index e = 0; e < allIn; ++e) in.push_back(static_cast<int>(e));
  for (Eigen::Index e = allIn; e < at; ++e) out.push_back(static_cast<int>(e));
}

int Kova::EntryPart(Eigen::Index e) const {
  // The last start at or before e: a process with no rows on a side starts
  // where the next one does.
  const auto next = std::upper_bound(mListFrom.begin(), mListFrom.end(), e);
  return static_cast<int>((next - mListFrom.begin() - 1) % mShare->Parts());
}

Eigen::Index Kova::EntryRow(Eigen::Index e) const {
  const auto next = std::upper_bound(mListFrom.begin(), mListFrom.end(), e);
  const Eigen::Index slot = next - mListFrom.begin() - 1, parts = mShare->Parts();
  if (slot % parts != mShare->Part()) return -1;
  const Eigen::Index k = e - mListFrom[static_cast<std::size_t>(slot)];
  return slot < parts ? mOwnIn[static_cast<std::size_t>(k)] : mOwnOut[static_cast<std::size_t>(k)];
}

void Kova::SendRowProposal(Eigen::Index row, Eigen::Index G, double& a, double& psi,
                           double& SS) {
  ResponseBlockScratch& s = mBlock;
  double* w = mShareBuffer.data();
  w[0] = a;
  w[1] = psi;
  w[2] = SS;
  std::copy(s.mGroupResidual.data(), s.mGroupResidual.data() + G, w + 3);
  mShare->Broadcast(w, 3 + G, EntryPart(row));
  a = w[0];
  psi = w[1];
  SS = w[2];
  std::copy(w + 3, w + 3 + G, s.mGroupResidual.data());
}

void Kova::SumRowsOnFactor(double& lambda) {
  // lambda, beta and the factors' coefficients: every process's own rows,
  // and the response rows once, on the first.
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index n = s.mBeta.size(), K = s.mCoef.size();
  double* w = mShareBuffer.data();
  w[0] = lambda;
  std::copy(s.mBeta.data(), s.mBeta.data() + n, w + 1);
  std::copy(s.mCoef.data(), s.mCoef.data() + K, w + 1 + n);
  SumOverRows(w, 1 + n + K);
  lambda = w[0];
  std::copy(w + 1, w + 1 + n, s.mBeta.data());
  std::copy(w + 1 + n, w + 1 + n + K, s.mCoef.data());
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

double Kova::LogPairMarginal(double lambda, Eigen::Index G, const Eigen::VectorXd& base, double d,
                             double psi, double d2, double psi2) const {
  const ResponseBlockScratch& s = mBlock;
  double total = 0;
  for (Eigen::Index h = 0; h < G; ++h) {
    const double nh = s.mCount(h);
    if (nh == 0) continue;
    const double B = base(h) + d * s.mGroupResidual(h) / psi + d2 * s.mGroupResidual2(h) / psi2;
    total += -0.5 * std::log1p(nh * lambda) + 0.5 * B * B / (1 + nh * lambda);
  }
  return total;
}

void Kova::ResidualProducts(Eigen::Index y, Eigen::Index K, const Array1D<double>& residual,
                            Eigen::VectorXd& dot, Eigen::Index also) {
  // e_k . e_i = y_k . e_i - sum over l != y of a_kl (f_l . e_i): a dot with
  // the data for each row out (no residual matrix), where a product with
  // all of the X data would read the rows on f_y too.
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index q = mnResponses;
  s.mKeptResidual = residual.cwiseProduct(mKeep);
  s.mPairCoef.noalias() = mCurrent.mF.topRows(K) * s.mKeptResidual;
  s.mPairCoef(y) = 0;
  if (mShare) {
    // With the rows shared the lists hold entries, not this process's
    // rows: every X row it holds, one pass over its data.
    const Eigen::Index x = mnRows - q;
    dot.head(x).noalias() = mData.bottomRows(x) * s.mKeptResidual;
    dot.head(x).noalias() -= mCurrent.mA.bottomRows(x).leftCols(K) * s.mPairCoef;
    return;
  }
  auto product = [&](Eigen::Index k) {
    dot(k - q) = mData.row(k).dot(s.mKeptResidual.transpose()) -
                 mCurrent.mA.row(k).head(K).dot(s.mPairCoef.transpose());
  };
  for (const int k : s.mRowsOut) product(k);
  if (also >= q) product(also);
}

void Kova::SamplePairMembership(int nLatent, int nH, int withPib2, bool mixture) {
  ProductResponseRowsRedrawn(nH);
  BeginUpdate(streams::kPairMembership);
  const int q = mnResponses;
  if (q == 0 || mnObservations == 0) return;
  KovaResult& c = mCurrent;
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index K = nH + q + nLatent;
  auto F = c.mF.topRows(K);
  const Eigen::Index G = sampler_groups::GroupKept(mKeep, mDP, mixture, s.mGroup);
  const double kept = mKeep.sum();
  if (!(kept > 0)) return;

  const Eigen::Index n = mnObservations;
  // With the rows shared the lists hold entries for the rows, and the
  // process holding a row forms its residual and sends it (with the row's
  // psi, loading and place in the data file) to all; each then forms its
  // own rows' products with it.
  // This process's row of listed row r (-1: another's).
  auto local = [&](Eigen::Index r) { return mShare ? EntryRow(r) : r; };
  // Row r's residual without f_y into e, its sums over the groups into E,
  // its psi and loading on y, and its row of the data file.
  auto residualWithout = [&](Eigen::Index r, Eigen::Index y, Array1D<double>& e,
                             Eigen::VectorXd& E, double& psi, double& a, Eigen::Index& place) {
    const Eigen::Index i = local(r);
    place = r;
    if (i >= 0) {
      ResidualRow(i);
      e = mRowWork + c.mA(i, y) * F.row(y).transpose();
      SumOverGroups(e, s.mGroup, G, E);
      psi = c.mPsi(i);
      a = c.mA(i, y);
    }
    if (!mShare) return;
    double* w = mShareBuffer.data();
    w[0] = psi;
    w[1] = a;
    w[2] = i >= 0 ? static_cast<double>(FileRowOf(i)) : 0.0;
    std::copy(e.data(), e.data() + n, w + 3);
    std::copy(E.data(), E.data() + G, w + 3 + n);
    mShare->Broadcast(w, 3 + n + G, EntryPart(r));
    psi = w[0];
    a = w[1];
    place = static_cast<Eigen::Index>(w[2]);
    std::copy(w + 3, w + 3 + n, e.data());
    std::copy(w + 3 + n, w + 3 + n + G, E.data());
  };
  // The partner weight of rows i and k from their residuals' product.
  auto logWeightAt = [&](double dot, double psiI, double psiK) {
    return std::min(kPartnerTilt * dot * dot / (2 * kept * psiI * psiK), kPartnerCap);
  };
  // A row's psi moves with its loading: 1/psi ~ Gamma(a/2, b/2) a priori,
  // Gamma((n + a)/2, .) given the kept observations.
  const double psiA = mPrior.PsiA(), psiB = mPrior.PsiB();
  const double shapeIn = 0.5 * (kept + psiA);
  Gamma gammaIn(shapeIn);

  for (int r = 0; r < q; ++r) {
    const Eigen::Index y = nH + r;
    const double tau = c.mTau(y);
    if (!(tau > 0)) continue;
    const RowPrior rowPrior{kept, psiA, psiB, shapeIn, tau};
    if (mShare)
      SplitSharedFreeRows(y, nH, s.mRowsIn, s.mRowsOut);
    else
      SplitFreeRows(*this, y, nH, s.mRowsIn, s.mRowsOut);
    if (s.mRowsIn.size() + s.mRowsOut.size() < 2) continue;
    s.mFK = F;
    s.mFK.array().rowwise() *= mKeep.transpose().array();
    // lambda, beta and the group sums B_h (in mMean) of the rows on f_y.
    double lambda = GatherRowsOnFactor(y, K, -1, G);
    bool changed = false;
    // The rows' own inclusion probabilities are integrated out (a loading
    // whose pi is 0 could never be born otherwise), then drawn given the
    // new loadings: P(a != 0 | rho) = rho E[pi].
    const double rho = c.mPib(y);
    const double prior = mPrior.LoadingInclusion(rho, withPib2);
    const double logOdds = KovaPrior::LogOdds(prior);

    for (int proposal = 0; proposal < kPairProposals; ++proposal) {
      const bool birth = mUniform.Next() < 0.5;
      const int in = static_cast<int>(s.mRowsIn.size()), out = static_cast<int>(s.mRowsOut.size());
      Eigen::Index lo = 0, hi = 0, placeLo = 0, placeHi = 0;
      double psiLo = 1, psiHi = 1, aLo = 0, aHi = 0;
      if (birth) {
        if (out < 2) continue;
        // The first row uniformly, its partner by weight among the others out.
        const int pick = std::min(static_cast<int>(mUniform.Next() * out), out - 1);
        lo = s.mRowsOut[pick];
        residualWithout(lo, y, s.mResidual, s.mGroupResidual, psiLo, aLo, placeLo);
        ResidualProducts(y, K, s.mResidual, s.mPairDot, -1);
        int partner = -1;
        if (mShare) {
          partner = SharedPartner(pick, mUniform.Next(), psiLo, logWeightAt);
        } else {
          double total = 0;
          for (int o = 0; o < out; ++o) {
            const int k = s.mRowsOut[o];
            s.mPairWeight(o) =
                o == pick ? 0 : std::exp(logWeightAt(s.mPairDot(k - q), psiLo, c.mPsi(k)));
            total += s.mPairWeight(o);
          }
          double u = mUniform.Next() * total;
          for (int o = 0; o < out; ++o) {
            if (o == pick) continue;
            partner = o;
            u -= s.mPairWeight(o);
            if (u < 0) break;
          }
        }
        hi = s.mRowsOut[partner];
      } else {
        if (in < 2) continue;
        const int first = std::min(static_cast<int>(mUniform.Next() * in), in - 1);
        int second = std::min(static_cast<int>(mUniform.Next() * (in - 1)), in - 2);
        if (second >= first) ++second;
        lo = s.mRowsIn[first];
        hi = s.mRowsIn[second];
        residualWithout(lo, y, s.mResidual, s.mGroupResidual, psiLo, aLo, placeLo);
        ResidualProducts(y, K, s.mResidual, s.mPairDot, hi);
      }
      residualWithout(hi, y, s.mResidual2, s.mGroupResidual2, psiHi, aHi, placeHi);
      ResidualProducts(y, K, s.mResidual2, s.mPairDot2, lo);
      // The rows in order of index, so that the loadings' proposal does
      // not depend on which was picked first.
      if (placeLo > placeHi) {
        std::swap(lo, hi);
        std::swap(psiLo, psiHi);
        std::swap(aLo, aHi);
        s.mResidual.swap(s.mResidual2);
        s.mGroupResidual.swap(s.mGroupResidual2);
        s.mPairDot.swap(s.mPairDot2);
      }

      // Each row's psi moves with its loading. The out state's psi: for a
      // death drawn from its conditional without f_y, Gamma((n + a)/2,
      // rate (SS + b)/2) for 1/psi, SS the row's kept sum of squares.
      const double ssLo = s.mResidual.cwiseProduct(mKeep).squaredNorm();
      const double ssHi = s.mResidual2.cwiseProduct(mKeep).squaredNorm();
      const double rateLo = 0.5 * (ssLo + psiB), rateHi = 0.5 * (ssHi + psiB);
      const double psiOutLo = birth ? psiLo : rateLo / gammaIn.Next();
      const double psiOutHi = birth ? psiHi : rateHi / gammaIn.Next();

      // q(pair) = w / E (1 / W_lo + 1 / W_hi) over the E rows out with both
      // rows out, W_i the sum of row i's weights over the others of them,
      // at the out state's psi.
      // Shared, each process adds its own rows out, and the pair's product
      // comes from the process holding row hi.
      const Eigen::Index localHi = local(hi);
      double dotHi = localHi >= 0 ? s.mPairDot(localHi - q) : 0.0;
      double Wlo = 0, Whi = 0;
      if (!mShare) Wlo = Whi = std::exp(logWeightAt(dotHi, psiOutLo, psiOutHi));
      for (const int k : s.mRowsOut) {
        if (k == lo || k == hi) continue;
        const Eigen::Index i = local(k);
        if (i < 0) continue;
        Wlo += std::exp(logWeightAt(s.mPairDot(i - q), psiOutLo, c.mPsi(i)));
        Whi += std::exp(logWeightAt(s.mPairDot2(i - q), psiOutHi, c.mPsi(i)));
      }
      if (mShare) {
        double* w = mShareBuffer.data();
        w[0] = dotHi;
        w[1] = Wlo;
        w[2] = Whi;
        SumOverRows(w, 3);
        dotHi = w[0];
        const double pair = std::exp(logWeightAt(dotHi, psiOutLo, psiOutHi));
        Wlo = pair + w[1];
        Whi = pair + w[2];
      }
      const double logW = logWeightAt(dotHi, psiOutLo, psiOutHi);
      const int inState = birth ? in + 2 : in, outState = birth ? out : out + 2;
      const double logPair = logW - std::log(static_cast<double>(outState)) +
                             std::log(1 / Wlo + 1 / Whi);
      const double logDeath = std::log(2.0) - std::log(static_cast<double>(inState)) -
                              std::log(static_cast<double>(inState - 1));

      // The group sums and lambda without either row.
      const double lambda0 = lambda - aLo * aLo / psiLo - aHi * aHi / psiHi;
      for (Eigen::Index h = 0; h < G; ++h)
        s.mPairBase(h) = s.mMean(h) - aLo * s.mGroupResidual(h) / psiLo -
                         aHi * s.mGroupResidual2(h) / psiHi;
      // Each row's proposal as the single-row move's (ProposeOnFactor),
      // given the rows without the pair, and row hi's given row lo's new
      // loading and psi too. The in state: drawn for a birth (a variance at
      // or below 0 is outside the target: the move is turned down), the
      // current one for a death.
      const RowProposal pLo = ProposeOnFactor(rowPrior, lambda0, s.mPairBase, s.mCount, G, 0, 1,
                                              s.mGroupResidual, s.mGroupResidual, ssLo);
      double bLo = aLo, psiInLo = psiLo;
      if (birth) {
        bLo = pLo.mean + std::sqrt(pLo.var) * mNormal.Next();
        psiInLo = pLo.DrawPsi(bLo, gammaIn);
        if (!(psiInLo > 0)) continue;
      }
      const RowProposal pHi = ProposeOnFactor(rowPrior, lambda0, s.mPairBase, s.mCount, G, bLo,
                                              psiInLo, s.mGroupResidual, s.mGroupResidual2, ssHi);
      double bHi = aHi, psiInHi = psiHi;
      if (birth) {
        bHi = pHi.mean + std::sqrt(pHi.var) * mNormal.Next();
        psiInHi = pHi.DrawPsi(bHi, gammaIn);
        if (!(psiInHi > 0)) continue;
      }

      // log of the in state's weight over the out state's, less the
      // proposal's: the birth's acceptance, the death's with its sign turned.
      const double lambdaIn = lambda0 + bLo * bLo / psiInLo + bHi * bHi / psiInHi;
      const double logRatio =
          LogPairMarginal(lambdaIn, G, s.mPairBase, bLo, psiInLo, bHi, psiInHi) -
          LogPairMarginal(lambda0, G, s.mPairBase, 0, 1, 0, 1) +
          RowTerms(rowPrior, psiInLo, rateLo) + RowTerms(rowPrior, psiInHi, rateHi) -
          RowTerms(rowPrior, psiOutLo, rateLo) - RowTerms(rowPrior, psiOutHi, rateHi) +
          2 * logOdds + LogNormal(bLo, 0, tau) + LogNormal(bHi, 0, tau) -
          pLo.LogDensity(bLo, psiInLo) - pHi.LogDensity(bHi, psiInHi) +
          LogInverseGamma(psiOutLo, shapeIn, rateLo) + LogInverseGamma(psiOutHi, shapeIn, rateHi) +
          logDeath - logPair;
      const double logAlpha = birth ? logRatio : -logRatio;
      if (!(std::log(mUniform.Next()) < logAlpha)) continue;

      changed = true;
      const double nLo = birth ? bLo : 0, nHi = birth ? bHi : 0;
      const double nPsiLo = birth ? psiInLo : psiOutLo, nPsiHi = birth ? psiInHi : psiOutHi;
      lambda = lambda0 + nLo * nLo / nPsiLo + nHi * nHi / nPsiHi;
      for (Eigen::Index h = 0; h < G; ++h)
        s.mMean(h) = s.mPairBase(h) + nLo * s.mGroupResidual(h) / nPsiLo +
                     nHi * s.mGroupResidual2(h) / nPsiHi;
      const double fk2 = s.mFK.row(y).squaredNorm();
      auto move = [&](Eigen::Index row, double a, double next, double nextPsi,
                      const Array1D<double>& e) {
        const double d = next - a;
        // Every process draws the new pi, so that their streams stay alike.
        const double pi = withPib2 ? mPrior.SamplePiIJ(static_cast<int>(y), next, rho) : 0;
        RemoveRow(birth ? s.mRowsOut : s.mRowsIn, row);
        (birth ? s.mRowsIn : s.mRowsOut).push_back(static_cast<int>(row));
        const Eigen::Index i = local(row);
        if (i < 0) return;
        c.mA(i, y) = next;
        c.mPsi(i) = nextPsi;
        if (withPib2) c.mPib2(i, y) = pi;
        if (!mPsiQCurrent) return;
        // Row i's fit changed by d f_y.
        const double cross = e.dot(s.mFK.row(y).transpose()) - a * fk2;
        mPsiQ(i) += -2 * d * cross + d * d * fk2;
        if (!(mPsiQ(i) > 1e-6 * mRowNorm(i))) mPsiQ(i) = ResidualRowSquares(i);
      };
      move(lo, aLo, nLo, nPsiLo, s.mResidual);
      move(hi, aHi, nHi, nPsiHi, s.mResidual2);
    }

    // f_y given every row. Left as it is when no proposal was taken: the
    // moves above saw it integrated out, so the f_y that goes with the
    // loadings they leave is a draw of its conditional either way.
    if (changed) DrawFactorGivenRows(y, K, G, lambda);
  }
}

int Kova::SharedPartner(int pick, double u, double psiLo,
                        const std::function<double(double, double, double)>& logWeight) {
  // The partner of the row at `pick` of the list out, by weight among the
  // others, as a single process walks the list: the weights of the runs of
  // the list each process holds, summed over the processes; the run where
  // u times their total falls is walked by the process holding it, which
  // sends the partner it finds.
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index q = mnResponses;
  const int out = static_cast<int>(s.mRowsOut.size());
  double* runs = mShareRows.data();
  Eigen::Index count = 0;
  int owner = -1;
  for (int o = 0; o < out; ++o) {
    const int part = EntryPart(s.mRowsOut[o]);
    if (part != owner) {
      runs[count++] = 0;
      owner = part;
    }
    const Eigen::Index i = EntryRow(s.mRowsOut[o]);
    s.mPairWeight(o) = 0;
    if (i < 0 || o == pick) continue;
    s.mPairWeight(o) = std::exp(logWeight(s.mPairDot(i - q), psiLo, mCurrent.mPsi(i)));
    runs[count - 1] += s.mPairWeight(o);
  }
  SumOverRows(runs, count);
  double total = 0;
  for (Eigen::Index k = 0; k < count; ++k) total += runs[k];
  double left = u * total;
  // The last row but the picked one, where rounding leaves the walk.
  int partner = out - 1 == pick ? out - 2 : out - 1;
  Eigen::Index run = -1;
  int from = -1;
  owner = -1;
  for (int o = 0; o < out; ++o) {
    const int part = EntryPart(s.mRowsOut[o]);
    if (part == owner) continue;
    owner = part;
    ++run;
    if (left - runs[run] < 0) {
      from = o;
      break;
    }
    left -= runs[run];
  }
  if (from < 0) return partner;
  double found = partner;
  if (owner == mShare->Part()) {
    for (int o = from; o < out && EntryPart(s.mRowsOut[o]) == owner; ++o) {
      if (o == pick) continue;
      found = o;
      left -= s.mPairWeight(o);
      if (left < 0) break;
    }
  }
  mShare->Broadcast(&found, 1, owner);
  return static_cast<int>(found);
}

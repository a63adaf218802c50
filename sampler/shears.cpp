// The shear move: a factor t moved along a latent factor s.
//
// Why. With the factors only weakly pinned by their prior (a mixture of a
// few atoms above all), the factor t' = f_t - c f_s explains the rows of
// factor t as well as f_t does, once each of those rows takes c a_it more
// on factor s: the chain can settle where every row of factor t also loads
// on factor s in proportion, and the loadings update, each row given the
// factors, leaves that state only if all of them drop their loading on s
// together. Only the sparsity prior tells the two states apart, and the
// single-site updates cross between them in thousands of sweeps.
//
// A response's own factor f_y, seen through the response (and the few X
// rows on it) alone, trades with a latent factor the same way: the response
// takes c a_ry more on the latent factor for f_y - c f_s.
//
// The move. For two latent factors s < t (the anchors hold the loadings of
// factor t's anchor on later factors at 0, and leave its loadings on
// earlier ones free), or a response's own factor t and a latent factor s,
// with R the rows whose loading on t is not 0 (a set the move does not
// change):
//   propose f_t' = f_t + c f_s on the kept observations, c ~ N(0, sigma^2)
//   with sigma one of a few fixed scales chosen at random (a symmetric
//   proposal whatever the state), and draw the free loadings a_is of the
//   rows in R, with their own inclusion probabilities, afresh from their
//   conditional given the new factors.
// The shear has Jacobian 1, and with the fresh loadings drawn from their
// exact conditional the Metropolis-Hastings ratio is that of the target
// with those loadings integrated out:
//   log r(c) = -c D - c^2 E / 2
//              + sum over rows i in R of (2 c a_it b_i - c^2 a_it^2 S) / (2 psi_i)
//              + sum over free rows of [l_i(b_i - c a_it S) - l_i(b_i)],
// where the atoms lambda_h of the factor distribution (every kept
// observation its own without the mixture) have the standard normal prior,
// D = sum_h lambda_ht lambda_hs and E = sum_h lambda_hs^2; S = sum_j f_sj^2
// and b_i = sum_j f_sj e_ij over the kept observations, e_i row i's residual
// without column s (with it for a row whose loading on s is not free: a
// structural zero, an anchor's diagonal or a frozen loading, which stay);
// and, with p = rho_s E[pi] (rho_s without a pi per loading), the log
// marginal of a free loading given u = f_s' e_i,
//   l_i(u) = log(1 - p + p sqrt(psi / (tau S + psi))
//                         exp(tau u^2 / (2 psi (tau S + psi)))).
// Rows outside R do not see f_t, and f_s does not change, so nothing else
// moves. Once the shear is taken, the free loadings of R are drawn from that
// conditional given the new factors,
//   a_is | in ~ N(tau u / (tau S + psi), tau psi / (tau S + psi)),
// with pi_is given the new loading; a shear turned down leaves everything as
// it was.
// Not the other way round, a latent factor along a response's own factor:
// that redraws every loading on f_y of the latent factor's rows, and four
// chains then split between states where f_y and a latent factor had
// swapped their rows.
// Held-out observations are predicted, not fitted, and stay. The factor
// prior must be the standard normal one: not for the inverse-Wishart prior
// or the g-prior. Cost O(m + n K + |R| K) per pair (the latent columns of
// Y Fk' alone are read, and the moves since the loadings pass leave them
// current), every pair while they are at most 2 (k + q), else k + q pairs a
// sweep, for k latent factors and q response rows.
#include <cmath>

#include "sampler/keptgroups.h"
#include "sampler/kova.h"

namespace {

// The proposal scales of the shear: the factors have unit prior scale, so
// a shear of 0.1 moves a factor by a tenth of itself, and of 1 by as much
// again; the scale does not depend on the state, so the proposal is
// symmetric.
constexpr double kShearScales[] = {0.1, 0.3, 1.0};

}  // namespace

Kova::ShearRows Kova::ShearVectors() {
  const Eigen::Index S = mShear.mStride;
  double* p = mSweepShared.data();
  auto at = [&](Eigen::Index k) { return ShearRows::Row(p + k * S, S); };
  return {at(0), at(1), at(2),  at(3),  at(4),  at(5),  at(6), at(7),
          at(8), at(9), at(10), at(11), at(12), at(13), at(14)};
}

void Kova::SizeShearRows(Eigen::Index rows) {
  constexpr Eigen::Index align = EIGEN_MAX_ALIGN_BYTES / sizeof(double);
  mShear.mStride = (rows + align - 1) / align * align;
  if (mSweepShared.size() < kShearRowVectors * mShear.mStride)
    mSweepShared.resize(kShearRowVectors * mShear.mStride);
}

void Kova::Softplus(Eigen::Index R, const Eigen::Ref<const Eigen::VectorXd>& x,
                    Eigen::Ref<Eigen::VectorXd> e, Eigen::Ref<Eigen::VectorXd> out) {
  // log(1 + exp(x)) = max(x, 0) + log1p(e), e = exp(-|x|) in (0, 1]. Eigen
  // vectorises exp and log of doubles (not log1p, nor any select): log1p(e)
  // is log(u) - ((u - 1) - e) / u, u = 1 + e, the first-order correction
  // of the rounding of u, which keeps the digits of a tiny e that log(u)
  // alone would lose.
  const auto xs = x.head(R).array();
  e.head(R).array() = (-xs.abs()).exp();
  const auto es = e.head(R).array();
  out.head(R).array() = (1 + es).log();
  out.head(R).array() += xs.max(0) - ((1 + es) - 1 - es) / (1 + es);
}

void Kova::PrepareShearRows(double S, double tau, double p) {
  ShearScratch& s = mShear;
  ShearRows v = ShearVectors();
  const Eigen::Index R = static_cast<Eigen::Index>(s.mRows.size());
  const auto b = v.mCross.head(R).array(), psi = v.mPsi.head(R).array();
  // A free loading's log odds of in given u = f_s' e_i are
  // x(u) = log p / (1 - p) + log(psi / w) / 2 + tau u^2 / (2 psi w),
  // w = tau S + psi, and l_i(u) = log(1 - p) + log(1 + exp(x(u))).
  v.mBase.head(R).array() = KovaPrior::LogOdds(p) + 0.5 * (psi / (tau * S + psi)).log();
  v.mSlope.head(R).array() = tau / (2 * psi * (tau * S + psi));
  v.mXb.head(R).array() = v.mBase.head(R).array() + v.mSlope.head(R).array() * b.square();
  Softplus(R, v.mXb, v.mExp, v.mSoftB);
}

double Kova::LogShearRows(double c, double S, double p) {
  ShearScratch& s = mShear;
  ShearRows v = ShearVectors();
  const Eigen::Index R = static_cast<Eigen::Index>(s.mRows.size());
  const auto b = v.mCross.head(R).array(), at = v.mOnT.head(R).array();
  const auto psi = v.mPsi.head(R).array(), slope = v.mSlope.head(R).array();
  const auto free = v.mIsFree.head(R).array() != 0;
  const double r = ((2 * c * at * b - c * c * at.square() * S) / (2 * psi)).sum();
  const auto u = b - c * at * S;
  v.mXu.head(R).array() = v.mBase.head(R).array() + slope * u.square();
  Softplus(R, v.mXu, v.mExp, v.mSoftU);
  if (!(p < 1)) {
    // Every loading in: l_i(u) - l_i(b) is the slab's term alone (the
    // general form would be infinity less infinity).
    return r + free.select(slope * (u.square() - b.square()), 0.0).sum();
  }
  return r + free.select(v.mSoftU.head(R).array() - v.mSoftB.head(R).array(), 0.0).sum();
}

void Kova::SampleFactorShears(int nLatent, int nH, int withPib2, bool mixture) {
  BeginUpdate(streams::kFactorShears);
  if (nLatent < 1 || mnObservations == 0) return;
  KovaResult& c = mCurrent;
  ShearScratch& s = mShear;
  ShearRows v = ShearVectors();
  const Eigen::Index n = mnObservations;
  const Eigen::Index first = nH + mnResponses;  // latent factor 0's column
  const double atoms =
      sampler_groups::CountKept(mKeep, mDP, mixture, mBlock.mGroup, mBlock.mCount);
  if (atoms == 0) return;
  // y_i . f_s for every row on t and every pair, from P = Y Fk' (the
  // loadings pass's, carried through the moves since), whose column t
  // follows each shear taken (f_t + c f_s on the kept observations moves it
  // by c P_s): a dot per row and pair walked the data row by row, 2 k times
  // a sweep, at many times the cost of the product.
  BringDataFactorProductCurrent(first);
  Array2D<double>& YF = mLoad.mP;

  // The pairs: two latent factors, the earlier one s; and a response's own
  // factor t along a latent factor s. Every pair while they are few (at
  // most 2 (k + q)), else k + q pairs drawn at random (with replacement):
  // the choice does not depend on the state. Each proposal costs
  // O(m + |R| K): at 10,000 rows, 500 observations and 30 factors the move
  // costs about 0.75 products of the data a sweep, most of it the rows'
  // crosses and the two softplus passes over them.
  const long k = nLatent, nq = mnResponses;
  const long latentPairs = k * (k - 1) / 2, pairs = latentPairs + nq * k;
  const long proposals = pairs <= 2 * (k + nq) ? pairs : k + nq;
  // Each proposal's own numbers from a substream of its own, and each block
  // of rows' redraws from one of (proposal, block), numbered over every row
  // of a fit whose rows are shared over processes: a row draws the same
  // whichever process holds it.
  const Eigen::Index rowBlocks = (mnRows + streams::kBlockRows - 1) / streams::kBlockRows;
  const std::uint64_t allBlocks =
      mShare ? static_cast<std::uint64_t>(mShare->AllBlocks()) : static_cast<std::uint64_t>(rowBlocks);
  bool anyTaken = false;
  for (long q = 0; q < proposals; ++q) {
    OpenBlock(streams::kFactorShears, static_cast<std::uint64_t>(q));
    long pair = q;
    if (proposals < pairs)
      pair = std::min(pairs - 1, static_cast<long>(mUniform.Next() * static_cast<double>(pairs)));
    Eigen::Index ls, lt;
    if (pair < latentPairs) {
      // (sf, tf), sf < tf, in the order (0,1), (0,2), (1,2), (0,3), ...
      long tf = 1;
      while (tf * (tf + 1) / 2 <= pair) ++tf;
      ls = first + (pair - tf * (tf - 1) / 2);
      lt = first + tf;
    } else {
      const long e = pair - latentPairs;
      ls = first + e % k;
      lt = nH + e / k;
    }
    const double sigma = kShearScales[std::min<int>(2, static_cast<int>(mUniform.Next() * 3))];
    const double shear = sigma * mNormal.Next();
    const double logU = std::log(mUniform.Next());

    const double tau = c.mTau(ls), rho = c.mPib(ls);
    if (!(tau > 0)) continue;  // an emptied column has no slab to draw from
    const double p = mPrior.LoadingInclusion(rho, withPib2);
    s.mFs = c.mF.row(ls).transpose().cwiseProduct(mKeep);
    const double S = s.mFs.squaredNorm();
    if (!(S > 0)) continue;
    double D = 0, E = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
      if (mKeep(j) == 0) continue;
      const double w = 1 / mBlock.mCount(mBlock.mGroup[j]);
      D += w * c.mF(lt, j) * c.mF(ls, j);
      E += w * c.mF(ls, j) * c.mF(ls, j);
    }
    s.mGram.noalias() = c.mF * s.mFs.matrix();

    // The rows on factor t, each with f_s' times its residual without
    // column s (with it, for a loading that is not redrawn).
    // A process's copies of the response rows are the first process's.
    // The rows are listed first without a branch: whether a row loads on t
    // is a coin flip at the chain's usual sparsity, and a mispredicted
    // branch per row cost more than the row's cross.
    const Eigen::Index from = OwnFrom();
    s.mRows.resize(static_cast<std::size_t>(mnRows - from));
    int* listed = s.mRows.data();
    std::size_t onT = 0;
    for (Eigen::Index i = from; i < mnRows; ++i) {
      listed[onT] = static_cast<int>(i);
      onT += c.mA(i, lt) != 0;
    }
    s.mRows.resize(onT);
    for (std::size_t e = 0; e < onT; ++e) {
      const Eigen::Index i = listed[e];
      const int mask = GetBMask(static_cast<int>(i), static_cast<int>(ls), nH, 0);
      const bool free = mask == 2;
      const double a = c.mA(i, ls);
      double cross = YF(i, ls) - c.mA.row(i).dot(s.mGram);
      if (free) cross += a * S;
      v.mIsFree(e) = free ? 1 : 0;
      v.mCross(e) = cross;
      v.mOnT(e) = c.mA(i, lt);
      v.mPsi(e) = c.mPsi(i);
      v.mOld(e) = a;
    }
    PrepareShearRows(S, tau, p);
    // The rows' part of the ratio, summed over the processes sharing them.
    double rows = LogShearRows(shear, S, p);
    SumOverRows(&rows, 1);
    const double logR = -shear * D - 0.5 * shear * shear * E + rows;
    const double taken = std::isfinite(logR) && logU < logR ? shear : 0.0;
    // A proposal turned down leaves the state as it was: its loadings are
    // part of the proposal, and the loadings update draws them anyway.
    if (taken == 0) continue;
    anyTaken = true;
    for (Eigen::Index j = 0; j < n; ++j)
      if (mKeep(j) != 0) c.mF(lt, j) += taken * c.mF(ls, j);
    YF.col(lt) += taken * YF.col(ls);

    // The free loadings of the rows on t from their conditional given the
    // sheared factors, then each row's residual sum of squares.
    const Eigen::Index R = static_cast<Eigen::Index>(s.mRows.size());
    {
      const auto x = v.mXu.head(R).array();
      const auto psi = v.mPsi.head(R).array();
      const auto u = v.mCross.head(R).array() - taken * v.mOnT.head(R).array() * S;
      // P(in) = 1 / (1 + exp(-x)): 0 where exp(-x) overflows, 1 at x = inf.
      v.mProb.head(R).array() = 1 / (1 + (-x).exp());
      // a_is | in ~ N(tau u / w, tau psi / w)
      v.mMean.head(R).array() = tau * u / (tau * S + psi);
      v.mSd.head(R).array() = (tau * psi / (tau * S + psi)).sqrt();
    }
    Eigen::Index block = -1;
    for (std::size_t e = 0; e < s.mRows.size(); ++e) {
      const Eigen::Index k = static_cast<Eigen::Index>(e);
      const Eigen::Index i = s.mRows[e];
      if ((i - OwnFrom()) / streams::kBlockRows != block) {
        block = (i - OwnFrom()) / streams::kBlockRows;
        OpenBlock(streams::kFactorShearRows,
                  static_cast<std::uint64_t>(q) * allBlocks + RowBlockWord(block));
      }
      const double at = v.mOnT(k), b = v.mCross(k), old = v.mOld(k);
      const double u = b - taken * at * S;
      double a = old;
      if (v.mIsFree(k) != 0) {
        const double P = v.mProb(k);
        a = mUniform.Next() < P ? v.mMean(k) + v.mSd(k) * mNormal.Next() : 0.0;
        c.mA(i, ls) = a;
        c.mPostPib(i, ls) = P;
        if (withPib2) c.mPib2(i, ls) = mPrior.SamplePiIJ(static_cast<int>(ls), a, rho);
      }
      if (!mPsiQCurrent) continue;
      // ||e0 - a f_s||^2 with e0 the residual without column s (or with it,
      // for a loading that stays): ||e0||^2 from the sum before, then the
      // shear's change of e0 by -taken a_it f_s.
      double rss;
      if (v.mIsFree(k) != 0) {
        const double e0 = mPsiQ(i) + 2 * old * b - old * old * S;
        const double e1 = e0 - 2 * taken * at * b + taken * taken * at * at * S;
        rss = e1 - 2 * a * u + a * a * S;
      } else {
        rss = mPsiQ(i) - 2 * taken * at * b + taken * taken * at * at * S;
      }
      mPsiQ(i) = rss > 1e-6 * mRowNorm(i) ? rss : ResidualRowSquares(i);
    }
  }
  // The response rows' loadings the shears taken redrew, as the first
  // process drew them.
  if (anyTaken && mShare && mnResponses > 0) ShareResponseRows(true);
}

// The swap move: a response's own factor and a latent factor trade places.
//
// Why. A response's own factor f_y is held by the response alone (and the
// few X rows on it), so nothing but the priors tells it from a latent
// factor: a chain can move every row of latent factor t over to f_y, one
// row at a time while f_y follows them, and leave the response on t in its
// place. Under the mixture with a few dozen observations, two chains of
// four did so for their whole length (565 rows on f_y and 86 on latent 2,
// against 1 and 633 in the other two), and with factors from a few
// clusters one chain of four kept some of them there for hundreds of
// sweeps. The two states fit the data alike; the single-row moves cross
// between them only through states that fit it worse.
//
// The move. For a response's own factor y and a latent factor t, and a sign
// s = +-1 drawn with probability 1/2 each whatever the state (the move is
// its own inverse, so the proposal is symmetric):
//   f_y' = s f_t and f_t' = s f_y, every observation;
//   every row whose loadings on y and t are both free spike-and-slab ones
//   swaps them, a_iy' = s a_it and a_it' = s a_iy, with their pi (and the
//   inclusion probabilities recorded for them), so its fit A F is unchanged;
//   the columns' slab variances and rho swap, tau_y' = tau_t, tau_t' = tau_y;
//   the other rows, R (the response rows, whose own factor's loading is
//   always in and positive, and the anchors of latent factors up to t, which
//   have on t a structural zero or a positive loading always in), draw their
//   loadings on y and t afresh from their conditional given the new factors.
// The factors' standard normal base (the mixture's atoms swap the same two
// coordinates, and the partition stays) and the slab priors read the same
// after the swap, which has Jacobian 1; with R's loadings drawn from their
// exact conditional the Metropolis-Hastings ratio is that of the target
// with them integrated out:
//   log r = sum over i in R of [log M_i(after) - log M_i(before)]
//           + log p_y(tau_t) + log p_t(tau_y) - log p_y(tau_y) - log p_t(tau_t)
//           (and rho alike),
// p_l the column's hyperprior (the same for both columns by default, when
// that part is 0). M_i is row i's likelihood with its loadings on y and t
// integrated out. With e the row's residual without them over the kept
// observations, g_1, g_2 the factor rows of y and t, and each loading either
// out (a structural zero; the spike, with probability 1 - p), in (the slab
// N(0, tau), times p for a free one) or in and positive (the slab restricted
// to a > 0, density 2 N(0, tau)), a sum over the allowed sets S of loadings
// in of
//   w_S det(T_S P_S)^(-1/2) exp(c' P_S^-1 c / 2) [2 Phi(mu_l / sqrt(V_ll))]
// with P_S = G_S'G_S / psi + T_S^-1, c = G_S'e / psi, mu = P_S^-1 c and V =
// P_S^-1, the last factor for a positive loading l (at most one a row), and
// exp(-e'e / (2 psi)) (2 pi psi)^(-n/2) left out: e is the same before and
// after. G'e and G'G come from y_i Fk' and the factors' Gram matrix, so a
// pair costs O(|R| K). A swap taken draws S with probability proportional to
// its term, then the loadings: a positive one from N(mu_l, V_ll) restricted
// to a > 0 and the other from its normal given it.
// Not for the inverse-Wishart prior (the factors' prior covariance is not
// symmetric in y and t) nor the g-prior; nor for the newest factor of a
// search, whose diagonal loading is not restricted to a > 0.
#include <cmath>

#include "sampler/kova.h"
#include "util/products.h"
#include "util/stat.h"

namespace {

// One row's two loadings, on columns 0 and 1 of a pair: masks (0 a
// structural zero, 1 always in and positive, 2 spike and slab), slab
// variances, prior probabilities of in, the factors' Gram matrix G'G, G'e,
// and psi.
struct RowPair {
  int mask[2];
  double tau[2], p[2], gg[3], ge[2], psi;
};

// The posterior of the loadings in S (bit l: loading l in): mean, covariance
// (v[0], v[1] the variances, v[2] the covariance), and the log of S's term.
struct PairPosterior {
  double mu[2] = {0, 0}, v[3] = {0, 0, 0}, logTerm = -HUGE_VAL;
};

PairPosterior Posterior(const RowPair& r, int S) {
  PairPosterior post;
  double logW = 0;
  for (int l = 0; l < 2; ++l) {
    const bool in = (S >> l) & 1;
    if ((r.mask[l] == 0 && in) || (r.mask[l] == 1 && !in)) return post;
    if (r.mask[l] == 2) logW += in ? std::log(r.p[l]) : std::log1p(-r.p[l]);
  }
  const double c0 = r.ge[0] / r.psi, c1 = r.ge[1] / r.psi;
  if (S == 0) {
    post.logTerm = logW;
    return post;
  }
  if (S != 3) {
    const int l = S == 1 ? 0 : 1;
    const double c = l == 0 ? c0 : c1;
    const double P = r.gg[l == 0 ? 0 : 2] / r.psi + 1 / r.tau[l];
    post.mu[l] = c / P;
    post.v[l] = 1 / P;
    post.logTerm = logW - 0.5 * std::log(r.tau[l] * P) + 0.5 * c * c / P;
  } else {
    const double p00 = r.gg[0] / r.psi + 1 / r.tau[0], p11 = r.gg[2] / r.psi + 1 / r.tau[1];
    const double p01 = r.gg[1] / r.psi;
    const double det = p00 * p11 - p01 * p01;
    post.v[0] = p11 / det;
    post.v[1] = p00 / det;
    post.v[2] = -p01 / det;
    post.mu[0] = post.v[0] * c0 + post.v[2] * c1;
    post.mu[1] = post.v[2] * c0 + post.v[1] * c1;
    post.logTerm = logW - 0.5 * std::log(r.tau[0] * r.tau[1] * det) +
                   0.5 * (c0 * post.mu[0] + c1 * post.mu[1]);
  }
  for (int l = 0; l < 2; ++l)
    if (r.mask[l] == 1) post.logTerm += std::log(2.0) + util::LogNormalCdf(post.mu[l] / std::sqrt(post.v[l]));
  return post;
}

// log M of the row, and its sets' terms.
double LogRowMarginal(const RowPair& r, PairPosterior (&sets)[4]) {
  double top = -HUGE_VAL;
  for (int S = 0; S < 4; ++S) {
    sets[S] = Posterior(r, S);
    top = std::max(top, sets[S].logTerm);
  }
  if (!(top > -HUGE_VAL)) return top;
  double sum = 0;
  for (const PairPosterior& p : sets) sum += std::exp(p.logTerm - top);
  return top + std::log(sum);
}

}  // namespace

void Kova::SampleFactorSwaps(int nLatent, int nH, int withPib2) {
  BeginUpdate(streams::kFactorSwaps);
  const int q = mnResponses;
  if (q == 0 || nLatent < 1 || mnObservations == 0) return;
  KovaResult& c = mCurrent;
  SwapScratch& w = mSwap;
  const Eigen::Index K = c.mF.rows(), n = mnObservations;
  const Eigen::Index first = nH + q;  // latent factor 0's column
  const Eigen::Index lastLatent = first + nLatent - 1;
  if (K != first + nLatent) return;

  // The rows that draw afresh: this process's response rows (the first
  // process's, when rows are shared), then its anchors, known by their
  // loading on the last latent factor, which only an anchor has fixed.
  w.mRows.clear();
  for (Eigen::Index i = OwnFrom(); i < mnRows; ++i) {
    if (i >= q && GetBMask(static_cast<int>(i), static_cast<int>(lastLatent), nH, 0) == 2) continue;
    if (w.mRows.size() == w.mRows.capacity()) return;  // more than a swap is built for
    w.mRows.push_back(static_cast<int>(i));
  }
  w.mFK = c.mF;
  w.mFK.array().rowwise() *= mKeep.transpose().array();
  products::Product(w.mGram, w.mFK, w.mFK.transpose());
  const Eigen::Index R = static_cast<Eigen::Index>(w.mRows.size());
  for (Eigen::Index e = 0; e < R; ++e) {
    const auto y = ModelledRow(w.mRows[static_cast<std::size_t>(e)]);
    for (Eigen::Index l = 0; l < K; ++l) w.mV(e, l) = y.dot(w.mFK.row(l));
  }

  const Eigen::Index rowBlocks = (mnRows + streams::kBlockRows - 1) / streams::kBlockRows;
  const std::uint64_t allBlocks =
      mShare ? static_cast<std::uint64_t>(mShare->AllBlocks()) : static_cast<std::uint64_t>(rowBlocks);
  bool anyTaken = false;
  PairPosterior sets[4];
  for (int r = 0; r < q; ++r) {
    for (int lt = 0; lt < nLatent; ++lt) {
      const std::uint64_t pair = static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(nLatent) +
                                 static_cast<std::uint64_t>(lt);
      OpenBlock(streams::kFactorSwaps, pair);
      const double sign = mUniform.Next() < 0.5 ? 1.0 : -1.0;
      const double logU = std::log(mUniform.Next());
      const Eigen::Index y = nH + r, t = first + lt;
      if (t == lastLatent && mbNewFactor) continue;
      const double tauY = c.mTau(y), tauT = c.mTau(t), rhoY = c.mPib(y), rhoT = c.mPib(t);
      if (!(tauY > 0) || !(tauT > 0)) continue;  // an emptied column has no slab
      const double pY = mPrior.LoadingInclusion(rhoY, withPib2);
      const double pT = mPrior.LoadingInclusion(rhoT, withPib2);

      // The columns' hyperpriors: tau's inverse gamma, rho's beta.
      double logR = util::LogInverseGamma(tauT, mPrior.mTauA(y), mPrior.mTauB(y)) +
                    util::LogInverseGamma(tauY, mPrior.mTauA(t), mPrior.mTauB(t)) -
                    util::LogInverseGamma(tauY, mPrior.mTauA(y), mPrior.mTauB(y)) -
                    util::LogInverseGamma(tauT, mPrior.mTauA(t), mPrior.mTauB(t));
      if (rhoY > 0 && rhoY < 1 && rhoT > 0 && rhoT < 1)
        logR += util::LogBeta(rhoT, mPrior.mRhoPrior(y, 0), mPrior.mRhoPrior(y, 1)) +
                util::LogBeta(rhoY, mPrior.mRhoPrior(t, 0), mPrior.mRhoPrior(t, 1)) -
                util::LogBeta(rhoY, mPrior.mRhoPrior(y, 0), mPrior.mRhoPrior(y, 1)) -
                util::LogBeta(rhoT, mPrior.mRhoPrior(t, 0), mPrior.mRhoPrior(t, 1));

      // Row e of R (row i): its residual without columns y and t times f_y
      // and f_t over the kept observations, from y_i Fk' and the Gram
      // matrix as they were before the swap; and its two loadings' terms
      // before and after it.
      auto residualProducts = [&](Eigen::Index e, Eigen::Index i, double& ey, double& et) {
        const double ay = c.mA(i, y), at = c.mA(i, t);
        ey = w.mV(e, y) - c.mA.row(i).dot(w.mGram.row(y)) + ay * w.mGram(y, y) +
             at * w.mGram(t, y);
        et = w.mV(e, t) - c.mA.row(i).dot(w.mGram.row(t)) + ay * w.mGram(y, t) +
             at * w.mGram(t, t);
      };
      auto before = [&](int my, int mt, double ey, double et, double psi) {
        return RowPair{{my, mt}, {tauY, tauT}, {pY, pT},
                       {w.mGram(y, y), w.mGram(y, t), w.mGram(t, t)}, {ey, et}, psi};
      };
      auto after = [&](int my, int mt, double ey, double et, double psi) {
        return RowPair{{my, mt}, {tauT, tauY}, {pT, pY},
                       {w.mGram(t, t), w.mGram(y, t), w.mGram(y, y)}, {sign * et, sign * ey}, psi};
      };
      double rows = 0;
      bool valid = true;
      for (Eigen::Index e = 0; e < R; ++e) {
        const Eigen::Index i = w.mRows[static_cast<std::size_t>(e)];
        const int my = GetBMask(static_cast<int>(i), static_cast<int>(y), nH, 0);
        const int mt = GetBMask(static_cast<int>(i), static_cast<int>(t), nH, 0);
        if (my == 2 && mt == 2) continue;  // swaps with the rest
        if ((my == 1 && mt == 1) || my < 0 || mt < 0) {
          valid = false;
          break;
        }
        double ey = 0, et = 0;
        residualProducts(e, i, ey, et);
        rows += LogRowMarginal(after(my, mt, ey, et, c.mPsi(i)), sets) -
                LogRowMarginal(before(my, mt, ey, et, c.mPsi(i)), sets);
      }
      // The rows' part, summed over the processes sharing them; a pair that
      // some process cannot swap is not swapped anywhere.
      double parts[2] = {rows, valid ? 0.0 : 1.0};
      SumOverRows(parts, 2);
      if (parts[1] != 0) continue;
      logR += parts[0];
      if (!(std::isfinite(logR) && logU < logR)) continue;

      // Taken: the factors, the rows that swap, the columns' hyperparameters.
      anyTaken = true;
      for (Eigen::Index j = 0; j < n; ++j) {
        const double fy = c.mF(y, j);
        c.mF(y, j) = sign * c.mF(t, j);
        c.mF(t, j) = sign * fy;
      }
      for (Eigen::Index i = 0; i < mnRows; ++i) {
        if (GetBMask(static_cast<int>(i), static_cast<int>(y), nH, 0) != 2 ||
            GetBMask(static_cast<int>(i), static_cast<int>(t), nH, 0) != 2)
          continue;
        const double ay = c.mA(i, y);
        c.mA(i, y) = sign * c.mA(i, t);
        c.mA(i, t) = sign * ay;
        std::swap(c.mPostPib(i, y), c.mPostPib(i, t));
        if (withPib2) std::swap(c.mPib2(i, y), c.mPib2(i, t));
      }
      std::swap(c.mTau(y), c.mTau(t));
      std::swap(c.mPib(y), c.mPib(t));
      // The rows of R from their conditional given the new factors, each
      // block of rows from a substream of (pair, block).
      Eigen::Index block = -1;
      for (Eigen::Index e = 0; e < R; ++e) {
        const Eigen::Index i = w.mRows[static_cast<std::size_t>(e)];
        const int my = GetBMask(static_cast<int>(i), static_cast<int>(y), nH, 0);
        const int mt = GetBMask(static_cast<int>(i), static_cast<int>(t), nH, 0);
        // e's products as in the ratio (the row's own loadings and the Gram
        // matrix are still the old ones); then y_i Fk' for the new factors,
        // the old one's two entries swapped.
        double ey = 0, et = 0;
        residualProducts(e, i, ey, et);
        const double vy = w.mV(e, y);
        w.mV(e, y) = sign * w.mV(e, t);
        w.mV(e, t) = sign * vy;
        if (my == 2 && mt == 2) continue;
        if ((i - OwnFrom()) / streams::kBlockRows != block) {
          block = (i - OwnFrom()) / streams::kBlockRows;
          OpenBlock(streams::kFactorSwapRows, pair * allBlocks + RowBlockWord(block));
        }
        const double logM = LogRowMarginal(after(my, mt, ey, et, c.mPsi(i)), sets);
        double u = mUniform.Next();
        int S = 3;
        for (int k = 0; k < 4; ++k) {
          const double prob = std::exp(sets[k].logTerm - logM);
          if (u < prob) {
            S = k;
            break;
          }
          u -= prob;
        }
        while (!(sets[S].logTerm > -HUGE_VAL)) --S;  // rounding past the last allowed set
        const PairPosterior& post = sets[S];
        double a[2] = {0, 0};
        const bool in0 = S & 1, in1 = (S >> 1) & 1;
        // The positive loading first (if any), then the other given it.
        const int lead = my == 1 ? 0 : mt == 1 ? 1 : 0, other = 1 - lead;
        const bool leadIn = lead == 0 ? in0 : in1, otherIn = other == 0 ? in0 : in1;
        if (leadIn) {
          const double m = post.mu[lead], v = post.v[lead];
          const int mask = lead == 0 ? my : mt;
          a[lead] = mask == 1 ? mPrior.SampleRestrictedNormal(m, v, 1, 0)
                              : m + std::sqrt(v) * mNormal.Next();
        }
        if (otherIn) {
          double m = post.mu[other], v = post.v[other];
          if (leadIn) {
            m += post.v[2] / post.v[lead] * (a[lead] - post.mu[lead]);
            v -= post.v[2] * post.v[2] / post.v[lead];
          }
          a[other] = m + std::sqrt(std::max(v, 0.0)) * mNormal.Next();
        }
        // Each loading's recorded probability of in, given the new factors.
        double pIn[2] = {0, 0};
        for (int k = 0; k < 4; ++k) {
          const double prob = std::exp(sets[k].logTerm - logM);
          if (k & 1) pIn[0] += prob;
          if (k & 2) pIn[1] += prob;
        }
        const Eigen::Index cols[2] = {y, t};
        const int masks[2] = {my, mt};
        for (int l = 0; l < 2; ++l) {
          c.mA(i, cols[l]) = a[l];
          c.mPostPib(i, cols[l]) = masks[l] == 2 ? pIn[l] : masks[l] == 1 ? 1.0 : 0.0;
          if (withPib2)
            c.mPib2(i, cols[l]) = masks[l] == 2 ? mPrior.SamplePiIJ(static_cast<int>(cols[l]), a[l],
                                                                    c.mPib(cols[l]))
                                                : masks[l] == 1 ? 1.0 : 0.0;
        }
        if (mPsiQCurrent) mPsiQ(i) = ResidualRowSquares(i);
      }
      // The Gram matrix and the kept factors after the swap.
      for (Eigen::Index l = 0; l < K; ++l) {
        const double gy = w.mGram(y, l);
        w.mGram(y, l) = sign * w.mGram(t, l);
        w.mGram(t, l) = sign * gy;
      }
      for (Eigen::Index l = 0; l < K; ++l) {
        const double gy = w.mGram(l, y);
        w.mGram(l, y) = sign * w.mGram(l, t);
        w.mGram(l, t) = sign * gy;
      }
      // Y Fk': its columns y and t trade places with their pending scale and
      // shift.
      if (mLoad.mPCurrent && mLoad.mPScale.size() == K) {
        mLoad.mP.col(y).swap(mLoad.mP.col(t));
        std::swap(mLoad.mPScale(y), mLoad.mPScale(t));
        std::swap(mLoad.mPShift(y), mLoad.mPShift(t));
        std::swap(mLoad.mPRedrawn[static_cast<std::size_t>(y)],
                  mLoad.mPRedrawn[static_cast<std::size_t>(t)]);
        mLoad.mPScale(y) *= sign;
        mLoad.mPScale(t) *= sign;
        mLoad.mPShift(y) *= sign;
        mLoad.mPShift(t) *= sign;
      }
    }
  }
  // The response rows the swaps taken redrew, as the first process drew them.
  if (anyTaken && mShare) ShareResponseRows(true);
}

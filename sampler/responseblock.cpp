// The blocked draw of a response row with its own factor integrated out.
//
// Why. Response row r loads on the latent factors (a_r) and on its own
// factor f_y, y = nH + r, with loading a_ry. When few other rows load on
// f_y, f_y is a free effect per observation seen almost only through z_r,
// and the pair (a_r, f_y) can trade along the ridge a_r + d, f_y - d'g / a_ry
// without changing the fit. Alternating the two Gibbs updates then moves
// along that ridge with lag-1 autocorrelation 1 / (1 + psi_r (1 + lambda) /
// a_ry^2), and the spike-and-slab makes it stick: once f_y has taken over a
// latent factor's signal, that loading's spike wins. Drawing a_r with f_y
// integrated out, and then f_y given the new row, removes the ridge.
//
// The draw, for the kept observations j, grouped into the groups h of the
// factor distribution (every observation its own group without the
// mixture; a group's members share one atom, so one value of f_y):
//
// 1. The base's prior of the group's f_y given its other factors:
//    N(mu_h, s2). Standard normal base: mu_h = 0, s2 = 1. Inverse-Wishart
//    base with covariance Sigma, Omega = Sigma^-1: s2 = 1 / Omega_yy and
//    mu_h = -s2 sum over k != y of Omega_yk lambda_hk.
// 2. The other rows i != r that load on f_y give, with lambda = sum of
//    a_iy^2 / psi_i and beta_j = sum of a_iy e_ij / psi_i (e_ij row i's
//    residual without f_y), the posterior of f_y without row r:
//    N(m_h, w_h), w_h = 1 / (1 / s2 + n_h lambda),
//    m_h = w_h (mu_h / s2 + sum over j in h of beta_j).
// 3. Integrating f_y out, row r over the members of h is
//    z_r ~ N(G_h' a_r + a_ry m_h 1, psi_r I + c_h 1 1'), c_h = a_ry^2 w_h,
//    where G_h holds the members' other factors (design columns included)
//    and a_r the row's loadings but a_ry. By Sherman-Morrison the inverse
//    covariance is (I - kappa_h 1 1') / psi_r, kappa_h = c_h / (psi_r +
//    n_h c_h). So with u = z_r - a_ry m - G' a_r (the marginal residual),
//    s_h the sum of the members' factor vectors and U_h that of their u:
//      Gamma = sum_j f_j f_j' - sum_h kappa_h s_h s_h',
//      C = sum_j f_j u_j - sum_h kappa_h s_h U_h,
//    and loading k of the row, given the rest of it, has the likelihood
//    N(a_rk + C_k / Gamma_kk, psi_r / Gamma_kk): the single-site
//    spike-and-slab draw of the loadings update, on the marginal. A change
//    d of a_rk changes C by -d Gamma_k.
//    Without the mixture every group has one member, w_h = w and
//    kappa = c / (psi_r + c): the row's variance is psi_r + a_ry^2 w.
// 4. f_y from its full conditional given the new row: per group, precision
//    1 / w_h + n_h a_ry^2 / psi_r, and mean (m_h / w_h + a_ry / psi_r times
//    the sum over members of z_rj - a_r' g_j) over that precision.
//
// Steps 3 and 4 draw (a_r without a_ry, f_y) from their joint conditional,
// so the posterior is unchanged; a_ry itself, psi_r, and the held-out
// observations' f_y keep their values and are drawn by their own updates.
// Held-out observations are predicted, not fitted, as in the loadings
// update: they enter neither the marginal nor the draw.
//
// Under the g-prior the factors' prior depends on the loadings themselves,
// so integrating f_y out leaves no normal marginal for the row; there the
// column scale move breaks the ridge instead, and this draw is not made.
//
// Cost per response row: O(n K^2) for Gamma and O((n + K) |rows on f_y|)
// for beta, small beside the sweep's products of the data.
#include <cmath>

#include "sampler/keptgroups.h"
#include "sampler/kova.h"
#include "util/products.h"

void Kova::SampleResponseBlocks(int nLatent, int nH, int withPib2, bool mixture, bool wishart) {
  ProductResponseRowsRedrawn(nH);
  BeginUpdate(streams::kResponseBlock);
  const int q = mnResponses;
  if (q == 0 || mnObservations == 0) return;
  KovaResult& c = mCurrent;
  ResponseBlockScratch& s = mBlock;
  const Eigen::Index n = mnObservations;
  const Eigen::Index K = nH + q + nLatent, Kp = q + nLatent;
  auto F = c.mF.topRows(K);

  // The base's conditional precisions of each factor given the others.
  if (wishart)
    sampler_groups::InvertCovariance(c.mT, s.mSigma, s.mOmega, "Response block update");

  // Groups of kept observations: the mixture's, or one per observation.
  const Eigen::Index G = sampler_groups::GroupKept(mKeep, mDP, mixture, s.mGroup);

  for (int r = 0; r < q; ++r) {
    const Eigen::Index y = nH + r;
    const double ary = c.mA(r, y);
    const double psiR = c.mPsi(r);
    s.mFK = F;
    s.mFK.array().rowwise() *= mKeep.transpose().array();

    // Step 2: the other rows on f_y; step 1's group sums: n_h, the sum of
    // beta (mMean) and s_h.
    const double lambda = GatherRowsOnFactor(y, K, r, G);
    s.mSums.leftCols(G).setZero();
    for (Eigen::Index j = 0; j < n; ++j)
      if (s.mGroup[j] >= 0) s.mSums.col(s.mGroup[j]) += F.col(j);
    double priorPrecision = 1;
    if (wishart) priorPrecision = s.mOmega(r, r);
    for (Eigen::Index h = 0; h < G; ++h) {
      if (s.mCount(h) == 0) {
        s.mKappa(h) = 0;
        continue;
      }
      double mu = 0;
      if (wishart) {
        // The atom's other factors: the members share them, so their mean.
        for (Eigen::Index k = 0; k < Kp; ++k)
          if (k != r) mu -= s.mOmega(r, k) * s.mSums(nH + k, h);
        mu /= s.mCount(h) * priorPrecision;
      }
      const double w = 1 / (priorPrecision + s.mCount(h) * lambda);
      s.mMean(h) = w * (mu * priorPrecision + s.mMean(h));
      s.mWeight(h) = w;
      const double ch = ary * ary * w;
      s.mKappa(h) = ch / (psiR + s.mCount(h) * ch);
    }

    // Step 3: the row's loadings on the marginal.
    const auto z = ModelledRow(r);
    s.mResidual.noalias() = F.transpose() * c.mA.row(r).head(K).transpose();
    for (Eigen::Index j = 0; j < n; ++j) {
      const int h = s.mGroup[j];
      s.mResidual(j) =
          h < 0 ? 0 : z(j) - s.mResidual(j) + ary * F(y, j) - ary * s.mMean(h);
    }
    s.mGroupResidual.head(G).setZero();
    for (Eigen::Index j = 0; j < n; ++j)
      if (s.mGroup[j] >= 0) s.mGroupResidual(s.mGroup[j]) += s.mResidual(j);
    s.mScaled.leftCols(G) = s.mSums.leftCols(G) * s.mKappa.head(G).asDiagonal();
    products::Product(s.mGamma, s.mFK, s.mFK.transpose());
    products::Product(s.mGamma, s.mScaled.leftCols(G), s.mSums.leftCols(G).transpose(), -1, true);
    s.mCross.noalias() = s.mFK * s.mResidual;
    s.mCross.noalias() -= s.mScaled.leftCols(G) * s.mGroupResidual.head(G);
    for (Eigen::Index k = 0; k < K; ++k) {
      if (k == y || GetBMask(r, static_cast<int>(k), nH, 0) == 0) continue;
      const double gkk = s.mGamma(k, k);
      // A factor row that is zero on every kept observation says nothing.
      if (!(gkk > 1e-12 * s.mFK.row(k).squaredNorm()) || !(gkk > 0)) continue;
      const double old = c.mA(r, k);
      // The loadings update keeps at least one loading in every column; a
      // column's only one stays in (its value is redrawn below).
      int& in = mLoad.mColumns[k].nIncl;
      if (old != 0 && in <= 1) continue;
      SetRowConditional(r, old + s.mCross(k) / gkk, psiR / gkk);
      const double rho = c.mPib(k);
      double odds = 0, prob = 0;
      SampleBij(r, static_cast<int>(k), 1 / gkk, nH, rho / (1 - rho), odds,
                mPrior.GetPriorMean(r), prob, 0, withPib2, k == K - 1, 0, wishart, 0);
      const double d = c.mA(r, k) - old;
      if (d != 0) s.mCross.noalias() -= d * s.mGamma.col(k);
      in += (c.mA(r, k) != 0) - (old != 0);
    }

    // Step 3b: the row's included loadings again, now jointly given which
    // are in. The single-site draws cross the correlation between loadings
    // of correlated factor rows slowly (the intercept against a factor whose
    // atoms have a mean away from 0, above all); given the support, the
    // loadings that are in are normal: precision Gamma_SS / psi_r + D^-1,
    // D their slab (or intercept) prior variances, and the likelihood's
    // gradient at the current values C_S / psi_r.
    s.mIn.clear();
    for (Eigen::Index k = 0; k < K; ++k) {
      if (k == y || c.mA(r, k) == 0) continue;
      if (!(k == 0 && nH > 0) && GetBMask(r, static_cast<int>(k), nH, 0) != 2) continue;
      s.mIn.push_back(static_cast<int>(k));
    }
    const Eigen::Index nIn = static_cast<Eigen::Index>(s.mIn.size());
    if (nIn > 0) {
      auto P = s.mJoint.topLeftCorner(nIn, nIn);
      auto b = s.mJointMean.head(nIn);
      for (Eigen::Index e = 0; e < nIn; ++e) {
        const int k = s.mIn[e];
        const bool intercept = k == 0 && nH > 0;
        const double v = intercept ? mPrior.GetPriorVar(r) : c.mTau(k);
        const double mean = intercept ? mPrior.GetPriorMean(r) : 0.0;
        for (Eigen::Index f = 0; f < nIn; ++f) P(e, f) = s.mGamma(k, s.mIn[f]) / psiR;
        P(e, e) += 1 / v;
        b(e) = mean / v + s.mCross(k) / psiR;
        for (Eigen::Index f = 0; f < nIn; ++f) b(e) += s.mGamma(k, s.mIn[f]) * c.mA(r, s.mIn[f]) / psiR;
      }
      Eigen::Ref<Matrix> ref(P);
      Eigen::LLT<Eigen::Ref<Matrix>> llt(ref);
      if (Factorised(llt)) {
        // a = L'^-1 (L^-1 b + e), e standard normal: mean P^-1 b, covariance P^-1.
        llt.matrixL().solveInPlace(b);
        for (Eigen::Index e = 0; e < nIn; ++e) b(e) += mNormal.Next();
        llt.matrixU().solveInPlace(b);
        for (Eigen::Index e = 0; e < nIn; ++e) {
          const int k = s.mIn[e];
          const double d = b(e) - c.mA(r, k);
          // A slab draw of exactly 0 has probability 0; keep the support.
          if (b(e) == 0) continue;
          c.mA(r, k) = b(e);
          s.mCross.noalias() -= d * s.mGamma.col(k);
        }
      }
    }

    // Step 4: f_y given the new row, one value per group.
    s.mResidual.noalias() = F.transpose() * c.mA.row(r).head(K).transpose();
    s.mResidual = z.transpose() - s.mResidual + ary * F.row(y).transpose();
    s.mGroupResidual.head(G).setZero();
    for (Eigen::Index j = 0; j < n; ++j)
      if (s.mGroup[j] >= 0) s.mGroupResidual(s.mGroup[j]) += s.mResidual(j);
    for (Eigen::Index h = 0; h < G; ++h) {
      if (s.mCount(h) == 0) continue;
      const double precision = 1 / s.mWeight(h) + s.mCount(h) * ary * ary / psiR;
      const double mean =
          (s.mMean(h) / s.mWeight(h) + ary / psiR * s.mGroupResidual(h)) / precision;
      s.mDraw(h) = mean + mNormal.Next() / std::sqrt(precision);
    }
    s.mFactorsBefore.row(r) = F.row(y);
    s.mDelta.setZero();
    for (Eigen::Index j = 0; j < n; ++j) {
      const int h = s.mGroup[j];
      if (h < 0) continue;
      const double old = F(y, j);
      F(y, j) = s.mDraw(h);
      s.mDelta(j) = s.mDraw(h) - old;
    }

    // The residual sums of squares the variance update reads: each row on
    // f_y from the change of f_y alone, then row r's from its row.
    RowSquaresForBlockChange(r, y, K);
    if (mPsiQCurrent) {
      mPsiQ(r) = ResidualRowSquares(r);
    }
  }
  XRowSquaresAfterBlocks(nH, K);
}

// ||e - a f'||^2 = ||e - a f||^2 - 2 a (e - a f).delta + a^2 ||delta||^2,
// with e - a f the row's residual before the change. The X rows' data and
// loadings stay through the blocks, so their terms can wait: one walk down
// their data for every response's change, where a walk per response read
// the data of the rows on both factors twice.
void Kova::RowSquaresForBlockChange(int r, Eigen::Index y, Eigen::Index K) {
  if (!mPsiQCurrent) return;
  ResponseBlockScratch& s = mBlock;
  const KovaResult& c = mCurrent;
  const std::size_t slot = static_cast<std::size_t>(r);
  // mFK holds the factors before the change.
  s.mDeltaCoefs[slot].noalias() = s.mFK * s.mDelta;
  s.mDeltaSquares(r) = s.mDelta.squaredNorm();
  s.mDeltas[slot] = s.mDelta;
  const Eigen::Index q = std::min<Eigen::Index>(mnResponses, mnRows);
  for (Eigen::Index i = 0; i < q; ++i) {
    const double a = c.mA(i, y);
    if (a == 0) continue;
    const double cross = ModelledRow(i).dot(s.mDeltas[slot].transpose()) -
                         c.mA.row(i).head(K).dot(s.mDeltaCoefs[slot].transpose());
    const double rss = mPsiQ(i) - 2 * a * cross + a * a * s.mDeltaSquares(r);
    mPsiQ(i) = rss > 1e-6 * mRowNorm(i) ? rss : ResidualRowSquares(i);
  }
}

void Kova::XRowSquaresAfterBlocks(int nH, Eigen::Index K) {
  if (!mPsiQCurrent) return;
  ResponseBlockScratch& s = mBlock;
  KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses;
  // A row summed afresh after change r sees the factors as block r left
  // them: the later responses' factor rows go back for it.
  auto squaresAfter = [&](Eigen::Index i, Eigen::Index r) {
    for (Eigen::Index o = r + 1; o < q; ++o) c.mF.row(nH + o).swap(s.mFactorsBefore.row(o));
    const double rss = ResidualRowSquares(i);
    for (Eigen::Index o = r + 1; o < q; ++o) c.mF.row(nH + o).swap(s.mFactorsBefore.row(o));
    return rss;
  };
  for (Eigen::Index i = q; i < mnRows; ++i) {
    for (Eigen::Index r = 0; r < q; ++r) {
      const double a = c.mA(i, nH + r);
      if (a == 0) continue;
      const std::size_t slot = static_cast<std::size_t>(r);
      const double cross = ModelledRow(i).dot(s.mDeltas[slot].transpose()) -
                           c.mA.row(i).head(K).dot(s.mDeltaCoefs[slot].transpose());
      const double rss = mPsiQ(i) - 2 * a * cross + a * a * s.mDeltaSquares(r);
      mPsiQ(i) = rss > 1e-6 * mRowNorm(i) ? rss : squaresAfter(i, r);
    }
  }
}

// The sparse loadings update: each loading is zero or drawn from its normal
// slab conditional, chosen by its posterior odds.
#include <algorithm>
#include <cmath>

// GCC 12 warns, at -O1, about the self-initialised placeholder inside its
// own AVX-512 min and max intrinsics, which Eigen's vectorised log and exp
// below use: a false positive of those headers, silenced where they are read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "sampler/kova.h"
#pragma GCC diagnostic pop
#include "util/products.h"
#include "util/util.h"

namespace {

const double kOddsCap = 1e9;
const double kOddsFloor = 1e-9;
const double kLogOddsCap = std::log(kOddsCap);
const double kLogOddsFloor = std::log(kOddsFloor);

bool IsIntercept(int l, int nH) { return l == 0 && nH > 0; }

// Rows per block of the loadings pass: the block's rows of the m x K arrays
// it reads and writes stay in the fastest cache, and each (column, block)
// draws from its own substream.
constexpr Eigen::Index kRowBlock = streams::kBlockRows;

}  // namespace

void Kova::FormDataFactorProduct() {
  const KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses, m = mnRows;
  // The sums run over kept observations only: a held-out observation is
  // predicted by the model, not fitted.
  const Eigen::Index K = c.mF.rows();
  mLoad.mPScale.setOnes(K);
  mLoad.mPShift.setZero(K);
  mLoad.mPRedrawn.assign(static_cast<std::size_t>(K), 0);
  mLoad.mPCurrent = true;
  mLoad.mFK = c.mF;
  mLoad.mFK.array().rowwise() *= mKeep.transpose().array();
  const auto FKt = mLoad.mFK.transpose();
  if (q > 0) {
    const Array2D<double>& Z = mResponsesAtData ? mData : c.mZ;
    products::Product(mLoad.mP.topRows(q), Z.topRows(q), FKt);
    mLoad.mYKeep.head(q).noalias() = Z.topRows(q) * mKeep;
  }
  // Block by block of rows, and each block's Y keep (which the shifts'
  // tracking of P needs) while its rows are still in cache.
  for (Eigen::Index i = q; i < m; i += kRowBlock) {
    const Eigen::Index rows = std::min(kRowBlock, m - i);
    const auto Y = mData.middleRows(i, rows);
    products::Product(mLoad.mP.middleRows(i, rows), Y, FKt);
    mLoad.mYKeep.segment(i, rows).noalias() = Y * mKeep;
  }
}

void Kova::BringDataFactorProductCurrent(Eigen::Index from) {
  const KovaResult& c = mCurrent;
  const Eigen::Index K = c.mF.rows(), q = mnResponses, p = mnRows - q;
  if (!mLoad.mPCurrent || mLoad.mPScale.size() != K) {
    FormDataFactorProduct();
    return;
  }
  // Y v, the response rows from their latent values.
  auto dataTimes = [&](const Array1D<double>& v, Array1D<double>& out) {
    if (q > 0) {
      const Array2D<double>& Z = mResponsesAtData ? mData : c.mZ;
      out.head(q).noalias() = Z.topRows(q) * v;
    }
    out.tail(p).noalias() = mData.bottomRows(p) * v;
  };
  bool moved = false;
  for (Eigen::Index l = 0; l < K; ++l) {
    char& redrawn = mLoad.mPRedrawn[static_cast<std::size_t>(l)];
    double& scale = mLoad.mPScale(l);
    double& shift = mLoad.mPShift(l);
    if (l < from) {
      // Not wanted now: a column that has changed is formed when it is.
      if (scale != 1 || shift != 0) redrawn = 1;
    } else if (redrawn) {
      // Into a contiguous column first: a product into P's strided column
      // would go through a temporary.
      mLoad.mFKept = c.mF.row(l).transpose().cwiseProduct(mKeep);
      dataTimes(mLoad.mFKept, mLoad.mPColumn);
      mLoad.mP.col(l) = mLoad.mPColumn;
      redrawn = 0;
    } else if (scale != 1 || shift != 0) {
      moved = true;
      continue;  // scaled and shifted below, with the other such columns
    }
    scale = 1;
    shift = 0;
  }
  if (!moved) return;
  // The scaled and shifted columns in one walk down P's rows, where a pass
  // per column read every row of P once for each column. Y keep is the one
  // FormDataFactorProduct left: Y has not changed while P is tracked. Each
  // entry is P_il scale_l, rounded, then plus shift_l (Y keep)_i, fused into
  // one rounding where the machine fuses a multiply and an add: the
  // arithmetic the compiler gave the column passes. Written out, so that it
  // does not fuse the scaling's multiply instead.
  const Eigen::Index m = mnRows;
  for (Eigen::Index i = 0; i < m; ++i) {
    double* row = mLoad.mP.row(i).data();
    const double y = mLoad.mYKeep(i);
    for (Eigen::Index l = from; l < K; ++l) {
      const double scale = mLoad.mPScale(l), shift = mLoad.mPShift(l);
      if (scale == 1 && shift == 0) continue;
      const double scaled = row[l] * scale;
#ifdef __FMA__
      row[l] = shift != 0 ? std::fma(shift, y, scaled) : scaled;
#else
      row[l] = shift != 0 ? scaled + shift * y : scaled;
#endif
    }
  }
  for (Eigen::Index l = from; l < K; ++l) {
    mLoad.mPScale(l) = 1;
    mLoad.mPShift(l) = 0;
  }
}

void Kova::FormLoadingStatistics(int withPib2) {
  const KovaResult& c = mCurrent;
  FormDataFactorProduct();
  products::Product(mLoad.mG, mLoad.mFK, mLoad.mFK.transpose());
  auto C = LoadingsC();
  C = mLoad.mP;
  products::Product(C, c.mA, mLoad.mG, -1, true);
  for (Eigen::Index l = 0; l < c.mA.cols(); ++l) {
    ColumnTally& t = mLoad.mColumns[l];
    t = ColumnTally();
    mLoad.mFKept = c.mF.row(l).transpose().cwiseProduct(mKeep);
    const double S = mLoad.mFKept.squaredNorm();
    t.empty = mnObservations == 0 || S == 0;
    t.x = t.empty ? 0 : 1.0 / S;
    // A loading's own inclusion probability pi_il is integrated out,
    // P(a != 0 | rho) = rho E[pi], and pi_il is then drawn given the new
    // loading (DrawBij): the pair (a_il, pi_il) is one draw from its joint
    // conditional. Drawn given pi_il, a loading that is out mostly has
    // pi_il = 0 (with probability 1 - rho (1 - E[pi]) / (1 - rho E[pi])) and
    // cannot come back until a later sweep's pi_il is not: a loading out
    // came back about 1 / (1 - E[pi]) times more rarely (ten times at the
    // default E[pi] = 0.9), and four chains disagreed on the inclusions.
    t.logOdds = KovaPrior::LogOdds(mPrior.LoadingInclusion(c.mPib(l), withPib2));
  }
}

void Kova::CalculateMeanVarBJ(int l, double x, Eigen::Index from, Eigen::Index count) {
  // b_i = x * sum_j f_j (old_i f_j + r_ij) = old_i + x * C_il, with S = 1/x.
  mLoad.mBjOld.segment(from, count) = mCurrent.mA.col(l).segment(from, count);
  mLoad.mBjMean.segment(from, count) =
      mLoad.mBjOld.segment(from, count) + x * LoadingsC().col(l).segment(from, count);
  mLoad.mBjVar.segment(from, count) = x * mCurrent.mPsi.segment(from, count);
}

void Kova::LoadingResidualSquares() {
  // ||y - a F||^2 = ||y||^2 - 2 a.P + a'G a = ||y||^2 - a.(P + C), over kept
  // observations. When the fit explains nearly all of a row, the difference
  // of two close numbers keeps too few digits: such a row is summed directly.
  const KovaResult& c = mCurrent;
  const Eigen::Index m = mnRows, from = OwnFrom();
  const auto C = LoadingsC();
  ForRowBlocks(OwnBlocks(), [&](Eigen::Index b, int thread) {
    const Eigen::Index i0 = from + b * kRowBlock;
    const Eigen::Index end = std::min<Eigen::Index>(m, i0 + kRowBlock);
    Array1D<double>& work = mThreadRow[static_cast<std::size_t>(thread)];
    for (Eigen::Index i = i0; i < end; ++i) {
      const double norm = mRowNorm(i);
      const double rss = norm - c.mA.row(i).dot(mLoad.mP.row(i) + C.row(i));
      mPsiQ(i) = rss > 1e-6 * norm ? rss : ResidualRowSquares(i, work);
    }
  });
  mPsiQCurrent = true;
}

void Kova::EmptyColumn(int l, int nH, int withPib2) {
  KovaResult& c = mCurrent;
  for (Eigen::Index i = 0; i < c.mA.rows(); ++i) {
    if (c.mA(i, l) != 0) {
      CorrectRow(i, l, -c.mA(i, l));
      c.mA(i, l) = 0;
    }
  }
  if (!IsIntercept(l, nH)) {
    c.mPostPib.col(l).setZero();
    if (withPib2) c.mPib2.col(l).setZero();
  }
  c.mTau(l) = 0;
  c.mPib(l) = 0;
}

void Kova::SampleB(int nLatent, int nH, int withPib2, int screening, int inverseWishart,
                   int gPrior) {
  const int q = mnResponses;
  const int K = nH + q + nLatent;

  FormLoadingStatistics(withPib2);
  for (int l = 0; l < K; ++l)
    if (mLoad.mColumns[l].empty) EmptyColumn(l, nH, withPib2);

  // A loading's conditional involves its own row only (through that row of
  // C) and its column's rho and tau, which are drawn after the pass. So the
  // pass goes through blocks of rows, each block column by column: the
  // block's rows of A, C and the inclusion probabilities stay in cache while
  // its columns are drawn, and each column's odds are still formed for many
  // rows at once. The draws of (column, block) are thus one run of their own
  // substream, whatever the other blocks drew, and the blocks can run on any
  // of the row threads: each writes only its own rows and its own tallies.
  const Eigen::Index rowBlocks = OwnBlocks();
  BeginUpdate(streams::kLoadings);
  ForRowBlocks(rowBlocks, [&](Eigen::Index b, int) {
    LoadingsBlock(b, K, nH, withPib2, screening, inverseWishart, gPrior);
  });
  // The column tallies, summed in block order whatever thread drew a block.
  // The row with the smallest odds is wanted only while no loading of the
  // column is in, and then no block had one in: each block's own best, the
  // earlier block's on a tie, is the one a single pass down the rows finds.
  for (int l = 0; l < K; ++l) {
    ColumnTally& t = mLoad.mColumns[l];
    if (t.empty) continue;
    for (Eigen::Index b = 0; b < rowBlocks; ++b) {
      const ColumnTally& s = mLoad.mBlockTallies[static_cast<std::size_t>(b * K + l)];
      t.nIncl += s.nIncl;
      t.nPi += s.nPi;
      t.nFixed += s.nFixed;
      t.Q += s.Q;
      if (s.best >= 0 && (t.best < 0 || s.bestOdds < t.bestOdds)) {
        t.best = s.best;
        t.bestOdds = s.bestOdds;
      }
    }
  }

  if (mShare) ShareColumnTallies(K);

  // A forced loading draws from a substream of its own (block K + l), so
  // that rho and tau, drawn on every process, need nothing of its draws.
  bool forced = false;
  for (int l = 0; l < K; ++l) {
    ColumnTally& t = mLoad.mColumns[l];
    if (t.empty || t.nIncl > 0) continue;
    if (!forced && mShare) {
      for (int c = 0; c < K; ++c) mShareBuffer[c] = mLoad.mColumns[c].nPi;
    }
    forced = true;
    OpenBlock(streams::kLoadingColumns, static_cast<std::uint64_t>(K + l));
    ForceLoading(l, nH, withPib2, screening, inverseWishart, gPrior);
  }
  // The forced row's pi is known to its own process only.
  if (forced && mShare && withPib2) {
    for (int c = 0; c < K; ++c) {
      mShareBuffer[c] = mLoad.mColumns[c].nPi - mShareBuffer[c];
      mShareBuffer[K + c] = mShareBuffer[c];
    }
    SumOverRows(mShareBuffer.data(), K);
    for (int c = 0; c < K; ++c)
      mLoad.mColumns[c].nPi += static_cast<int>(mShareBuffer[c] - mShareBuffer[K + c]);
  }

  long nAll = 0;
  for (int l = 0; l < K; ++l) {
    if (mLoad.mColumns[l].empty) continue;
    OpenBlock(streams::kLoadingColumns, static_cast<std::uint64_t>(l));
    CloseColumn(l, nH, withPib2, screening, inverseWishart, gPrior);
    nAll += mLoad.mColumns[l].nIncl;
  }
  LoadingResidualSquares();
  if (mShare && q > 0) ShareResponseRows(true);
  const double M = static_cast<double>(AllRows());
  mSparsity = (static_cast<double>(nAll) - M) / (M * K);
}

void Kova::ShareResponseRows(bool loadings) {
  // One broadcast from the first process, which holds the response rows as
  // its own: every process then holds them bit for bit alike, and draws
  // what it draws from them alike. The numbers go into the buffer in one
  // pass and come out of it in the same order in a second.
  KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses, K = c.mA.cols();
  double* w = mShareBuffer.data();
  Eigen::Index at = 0;
  bool send = true;
  auto number = [&](double& x) {
    if (send)
      w[at] = x;
    else
      x = w[at];
    ++at;
  };
  auto pass = [&] {
    at = 0;
    if (loadings) {
      for (Array2D<double>* a : {&c.mA, &c.mPostPib, &c.mPib2})
        if (a->rows() >= q && a->size() > 0)
          for (Eigen::Index i = 0; i < q; ++i)
            for (Eigen::Index l = 0; l < K; ++l) number((*a)(i, l));
      for (Eigen::Index i = 0; i < q; ++i) number(mPsiQ(i));
    } else {
      for (Eigen::Index i = 0; i < q; ++i) number(c.mPsi(i));
    }
  };
  pass();
  mShare->Broadcast(w, at, 0);
  send = false;
  pass();
}

void Kova::ShareColumnTallies(int K) {
  // Six numbers a column: the counts, Q, and the best row (as a row of the
  // data file) with its odds; combined process by process, the earlier
  // process's best on a tie, as a single pass down the rows finds it.
  constexpr Eigen::Index kWords = 6;
  const Eigen::Index own = kWords * K;
  for (int l = 0; l < K; ++l) {
    const ColumnTally& t = mLoad.mColumns[l];
    double* w = mShareBuffer.data() + kWords * l;
    w[0] = t.nIncl;
    w[1] = t.nPi;
    w[2] = t.nFixed;
    w[3] = t.Q;
    w[4] = t.best < 0 ? -1.0 : static_cast<double>(FileRowOf(t.best));
    w[5] = t.bestOdds;
  }
  mShare->Gather(mShareBuffer.data(), own, mShareGathered.data());
  for (int l = 0; l < K; ++l) {
    ColumnTally& t = mLoad.mColumns[l];
    if (t.empty) continue;
    t.nIncl = t.nPi = t.nFixed = 0;
    t.Q = 0;
    t.best = -1;
    t.bestOdds = 0;
    for (int p = 0; p < mShare->Parts(); ++p) {
      const double* w = mShareGathered.data() + own * p + kWords * l;
      t.nIncl += static_cast<int>(w[0]);
      t.nPi += static_cast<int>(w[1]);
      t.nFixed += static_cast<int>(w[2]);
      t.Q += w[3];
      if (w[4] >= 0 && (t.best < 0 || w[5] < t.bestOdds)) {
        t.best = static_cast<int>(w[4]);
        t.bestOdds = w[5];
      }
    }
  }
}

void Kova::LoadingsBlock(Eigen::Index block, int K, int nH, int withPib2, int screening,
                         int inverseWishart, int gPrior) {
  KovaResult& c = mCurrent;
  const Eigen::Index m = mnRows, i0 = OwnFrom() + block * kRowBlock;
  const Eigen::Index nb = std::min<Eigen::Index>(kRowBlock, m - i0);
  const Eigen::Index rowBlocks = (AllRows() + kRowBlock - 1) / kRowBlock;
  for (int l = 0; l < K; ++l) {
    ColumnTally& t = mLoad.mBlockTallies[static_cast<std::size_t>(block * K + l)];
    t = ColumnTally();
    if (mLoad.mColumns[l].empty) continue;
    OpenBlock(streams::kLoadings,
              streams::ColumnBlock(l, static_cast<long>(RowBlockWord(block)), rowBlocks));
    CalculateMeanVarBJ(l, mLoad.mColumns[l].x, i0, nb);
    const bool intercept = IsIntercept(l, nH);
    if (!intercept) SlabOdds(l, mLoad.mColumns[l].logOdds, i0, nb);
    const int isLast = l == K - 1;
    // The tallies in locals: the draws below write through references the
    // compiler cannot tell from them.
    int nIncl = 0, nPi = 0, nFixed = 0, best = -1;
    double Q = 0, bestOdds = 0;
    for (Eigen::Index i = i0; i < i0 + nb; ++i) {
      const int r = static_cast<int>(i);
      int mask = intercept ? 0 : GetBMask(r, l, nH, screening);
      double odds = kOddsCap;
      if (!intercept && mask == 2) {
        // A free loading, nearly every one: drawn here rather than through
        // DrawBij's cases, the same draw.
        odds = mLoad.mSlabOdds(i);
        DrawFreeLoading(r, l, withPib2);
      } else {
        double prob = 0;
        mask = DrawBij(r, l, nH, odds, mPrior.GetPriorMean(r), prob, 0, withPib2, isLast,
                       screening, inverseWishart, gPrior);
      }
      // Counted by arithmetic rather than branches: whether a loading is in
      // is a coin flip that no branch predictor learns.
      if (withPib2) nPi += c.mPib2(i, l) != 0;
      nFixed += mask == 1;
      const double a = c.mA(i, l);
      nIncl += a != 0;
      Q += a * a;
      if (nIncl == 0 && mask != 0 && (best < 0 || odds < bestOdds)) {
        best = r;
        bestOdds = odds;
      }
      const double d = a - mLoad.mBjOld(i);
      if (d != 0) CorrectRow(i, l, d);
    }
    t.nIncl = nIncl;
    t.nPi = nPi;
    t.nFixed = nFixed;
    t.Q = Q;
    t.best = best;
    t.bestOdds = bestOdds;
  }
}

void Kova::ForceLoading(int l, int nH, int withPib2, int screening, int inverseWishart,
                        int gPrior) {
  KovaResult& c = mCurrent;
  ColumnTally& t = mLoad.mColumns[l];
  t.nIncl = 1;
  // Keep at least one loading per column: the candidate with the smallest
  // odds (the first one when they tie, as they do at the odds floor),
  // drawn from its conditional given the rest of its row as it now is.
  const Eigen::Index best = t.best < 0 ? 0 : t.best;
  const int r = static_cast<int>(OwnRowOf(best));
  if (r < 0) return;
  const bool piWasNonZero = withPib2 && c.mPib2(r, l) != 0;
  CalculateMeanVarBJ(l, t.x, r, 1);
  double odds = 0, prob = 0;
  if (!IsIntercept(l, nH)) SlabOdds(l, t.logOdds, r, 1);
  DrawBij(r, l, nH, odds, mPrior.GetPriorMean(r), prob, 1, withPib2, l == c.mA.cols() - 1,
          screening, inverseWishart, gPrior);
  // The forced row's pi was counted in the row pass; count it once.
  if (withPib2) t.nPi += (c.mPib2(r, l) != 0) - (piWasNonZero ? 1 : 0);
  if (c.mA(r, l) != mLoad.mBjOld(r)) CorrectRow(r, l, c.mA(r, l) - mLoad.mBjOld(r));
}

void Kova::CloseColumn(int l, int nH, int withPib2, int, int inverseWishart,
                       int gPrior) {
  KovaResult& c = mCurrent;
  ColumnTally& t = mLoad.mColumns[l];
  const int m = static_cast<int>(AllRows());
  if (IsIntercept(l, nH)) {
    c.mPib(0) = 1;
    c.mTau(0) = 0;
    return;
  }
  const int z = GetBMaskAddjust(l, nH);
  const int N = withPib2 ? t.nPi : t.nIncl;
  c.mPib(l) = mPrior.SampleRho(l, N, m - z - N);
  if (gPrior && t.nFixed > 0) {
    // The loading fixed at 1 is not drawn from the slab: leave it out.
    c.mTau(l) = mPrior.SampleTau(l, t.nIncl - 1, t.Q - 1);
  } else if (inverseWishart && l >= nH) {
    // The factor covariance carries the scale of these columns.
  } else {
    c.mTau(l) = mPrior.SampleTau(l, t.nIncl, t.Q);
  }
}

void Kova::SlabOdds(int l, double logPriorOdds, Eigen::Index from, Eigen::Index count) {
  const double t = mCurrent.mTau(l);
  const auto b = mLoad.mBjMean.segment(from, count).array();
  const auto v = mLoad.mBjVar.segment(from, count).array();
  auto logR = mLoad.mSlabOdds.segment(from, count).array();
  auto R = mLoad.mSlabProb.segment(from, count).array();
  // log R = log O + log BF, BF = sqrt(v / (t + v)) exp(b^2 t / (2 v (t + v))).
  // In log space prior odds of 0 stay 0 however large the Bayes factor
  // (0 times an overflowing BF would be NaN).
  logR = logPriorOdds + 0.5 * (v / (t + v)).log() + b * b * t / (2 * v * (t + v));
  // All the rows go through the vectorised exp; the clamp then picks,
  // and a NaN (prior odds of 0 against an infinite Bayes factor) gets the floor.
  R = logR.exp();
  for (Eigen::Index e = 0; e < count; ++e) {
    const double x = logR(e);
    const double r = x >= kLogOddsCap ? kOddsCap : x > kLogOddsFloor ? R(e) : kOddsFloor;
    logR(e) = r;
    R(e) = r / (1 + r);
  }
  // a_il | included ~ N(t b / (t + v), t v / (t + v))
  mLoad.mSlabMean.segment(from, count).array() = t * b / (t + v);
  mLoad.mSlabSd.segment(from, count).array() = std::sqrt(t) * (v / (t + v)).sqrt();
}

void Kova::SampleBij(int i, int l, double, int nH, double O, double& odds, double mu,
                     double& prob, int force, int withPib2, int isLastColumn, int screening,
                     int inverseWishart, int gPrior) {
  if (!IsIntercept(l, nH)) {
    // With a pi per loading, pi is integrated out as in the row pass
    // (FormLoadingStatistics), and O does not enter.
    SlabOdds(l, withPib2 ? KovaPrior::LogOdds(mPrior.LoadingInclusion(mCurrent.mPib(l), 1))
                         : std::log(O),
             i, 1);
  }
  DrawBij(i, l, nH, odds, mu, prob, force, withPib2, isLastColumn, screening, inverseWishart,
          gPrior);
}

int Kova::DrawBij(int i, int l, int nH, double& odds, double mu, double& prob, int force,
                  int withPib2, int isLastColumn, int screening, int inverseWishart,
                  int gPrior) {
  KovaResult& c = mCurrent;
  const bool intercept = IsIntercept(l, nH);
  const double t = intercept ? mPrior.GetPriorVar(i) : c.mTau(l);
  const int mask = GetBMask(i, l, nH, screening);
  const double b = mLoad.mBjMean(i);
  const double v = mLoad.mBjVar(i);
  odds = kOddsCap;

  if (intercept) {
    // a_i0 ~ N(mu + t (b - mu) / (t + v), t v / (t + v)): the row's intercept prior.
    if (mask >= 0)
      c.mA(i, 0) = mu + t * (b - mu) / (t + v) + std::sqrt(t * v / (t + v)) * mNormal.Next();
    prob = 1;
    c.mPostPib(i, 0) = 1;
    if (withPib2) c.mPib2(i, 0) = 1;
    return mask;
  }

  switch (mask) {
    case -1:  // frozen
      prob = c.mPostPib(i, l);
      return mask;
    case 0:  // structural zero
      prob = 0;
      c.mPostPib(i, l) = 0;
      c.mA(i, l) = 0;
      if (withPib2) c.mPib2(i, l) = 0;
      return mask;
    case 1: {  // fixed diagonal: always included
      prob = 1;
      c.mPostPib(i, l) = 1;
      const double mean = t * b / (t + v);
      double s = std::sqrt(t * v / (t + v));
      if (s <= 1e-9) s = 1e-9;
      if (gPrior || inverseWishart) {
        c.mA(i, l) = 1;
      } else if (isLastColumn && mbNewFactor) {
        c.mA(i, l) = mean + s * mNormal.Next();
      } else {
        c.mA(i, l) = mPrior.SampleRestrictedNormal(mean, s * s, 1, 0);
      }
      if (withPib2) c.mPib2(i, l) = 1;
      return mask;
    }
    default: {  // free: spike or slab by the posterior odds
      odds = mLoad.mSlabOdds(i);
      prob = mLoad.mSlabProb(i);
      if (!force) {
        DrawFreeLoading(i, l, withPib2);
        return mask;
      }
      c.mPostPib(i, l) = prob;
      c.mA(i, l) = mLoad.mSlabMean(i) + 0.01 * mLoad.mSlabSd(i) * mNormal.Next();
      if (withPib2) c.mPib2(i, l) = mPrior.SamplePiIJ(l, c.mA(i, l), c.mPib(l));
      return mask;
    }
  }
}

void Kova::RankVariables(int from, int to, int start, bool mapToVariables) {
  mRankIndex.clear();
  mRankValue.clear();
  const KovaResult& post = mPosterior;
  const int q = mnResponses;
  const int first = q + start;
  const int r = mnRows - first;
  if (r <= 0) return;
  const Eigen::Index K = post.mA.cols();
  std::vector<double> score(r, 0.0), value(r, 0.0);
  for (int row = 0; row < r; ++row) {
    for (Eigen::Index l = 1; l < K; ++l) {
      if (l >= from && l < to) continue;
      const double s = std::fabs(post.mA(first + row, l) * post.mPostPib(first + row, l));
      if (s > score[row]) {
        score[row] = s;
        value[row] = post.mPostPib(first + row, l);
      }
    }
  }
  std::vector<int> order;
  util::sort(r, score.data(), order, -1);
  for (int i = 0; i < r; ++i) {
    const int P = order[i];
    mRankValue.push_back(value[P - 1]);
    mRankIndex.push_back(mapToVariables ? mScreenIndex[start + P - 1] : P - 1);
  }
}

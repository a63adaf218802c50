// Latent and completed responses: probit for binary rows, sequential probit
// for categorical indicator rows, censored normal for log survival times,
// imputation for missing continuous values.
#include <cmath>

#include "sampler/kova.h"
#include "util/stat.h"

void Kova::SampleZ(int nLatent, int nH) {
  ForgetDataFactorProduct();
  KovaResult& c = mCurrent;
  const int q = mnResponses;
  const int n = mnObservations;
  const int K = nH + q + nLatent;
  const int survivalStart = q - mnContinuous - mnSurvival;
  const int continuousStart = q - mnContinuous;
  auto F = c.mF.topRows(K);

  // Draws row i's values; draw(j, mu) gives z for a kept observation j. A
  // held-out observation's responses are unknown to the fit: its z is drawn
  // from the predictive N(mu, psi), its prediction.
  // Each response row draws from its own substream.
  BeginUpdate(streams::kLatentResponses);
  auto row = [&](int i, auto draw) {
    OpenBlock(streams::kLatentResponses, static_cast<std::uint64_t>(i));
    mRowWork.noalias() = F.transpose() * c.mA.row(i).head(K).transpose();
    const double sd = std::sqrt(c.mPsi(i));
    double norm = 0;
    for (int j = 0; j < n; ++j) {
      const double mu = mRowWork(j);
      const double z = mKeep(j) != 0 ? draw(j, mu) : mu + sd * mNormal.Next();
      c.mZ(i, j) = z;
      c.mLinear(i, j) = mu;
      c.mAbove(i, j) = z > 0 ? 1.0 : 0.0;
      norm += mKeep(j) * z * z;
    }
    mRowNorm(i) = norm;
  };

  for (int i = 0; i < mnBinary; ++i) {
    row(i, [&](int j, double mu) {
      if (mYMask(i, j) != 0) return mu + mNormal.Next();
      return mPrior.SampleRestrictedNormal(mu, 1, mData(i, j) - 0.5, 0);
    });
    // The prediction is P(y = 1 | draw) = Phi(mu) rather than the sign of
    // z: the same mean for a hidden label with less noise, and for an
    // observed one the fitted probability, where the sign would only repeat
    // the label that truncated z.
    for (int j = 0; j < n; ++j) c.mAbove(i, j) = util::normcdf(c.mLinear(i, j));
  }

  for (int r = 0; r < mnCategorical; ++r) {
    const int first = mCategoryRows(r, 1), end = mCategoryRows(r, 2);
    for (int i = first; i < end; ++i) {
      const int t = i - first;
      row(i, [&](int j, double mu) {
        if (mYMask(i, j) != 0) return mu + mNormal.Next();
        // Label L passes the stages 0..L-1 and stops at stage L.
        const int L = static_cast<int>(mCategories(r, j));
        if (t < L) return mPrior.SampleRestrictedNormal(mu, 1, 1, 0);
        if (t == L) return mPrior.SampleRestrictedNormal(mu, 1, -1, 0);
        return mu + mNormal.Next();
      });
    }
  }

  // Each level's probability given this draw's linear predictors: level L
  // passes stages 0..L-1 (each with probability Phi(mu_t)) and stops at
  // stage L; the top level passes them all. As for binary labels, this is
  // the fitted probability of an observed label, not the label repeated.
  for (int r = 0, top = 0; r < mnCategorical; ++r) {
    const int first = mCategoryRows(r, 1), end = mCategoryRows(r, 2);
    auto levels = c.mLevel.middleRows(top, end - first + 1);
    for (int j = 0; j < n; ++j) {
      double reach = 1;  // the probability of passing every stage before
      for (int t = first; t < end; ++t) {
        const double pass = util::normcdf(c.mLinear(t, j));
        levels(t - first, j) = reach * (1 - pass);
        reach *= pass;
      }
      levels(end - first, j) = reach;
    }
    top += end - first + 1;
  }

  for (int i = survivalStart; i < continuousStart; ++i) {
    const double psi = c.mPsi(i);
    row(i, [&](int j, double mu) {
      const double mask = mYMask(i, j);
      const double y = mData(i, j);
      if (mask == 0) return y;
      if (mask == 1) return mPrior.SampleRestrictedNormal(mu, psi, 1, 0);
      // Right-censored: the log time lies above the recorded one.
      return mPrior.SampleRestrictedNormal(mu, psi, y + 1, y);
    });
  }

  for (int i = continuousStart; i < q; ++i) {
    const double sd = std::sqrt(c.mPsi(i));
    row(i, [&](int j, double mu) {
      if (mYMask(i, j) != 0) return mu + sd * mNormal.Next();
      return mData(i, j);
    });
  }
}

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <vector>

#include "evo/kovaevo.h"
#include "result/tables.h"
#include "evo/kovascreener.h"
#include "util/error.h"
#include "util/util.h"

namespace {

// Variables per block of the masked sums.
constexpr Eigen::Index kRowBlock = 256;

// The summary must describe the model the settings describe; a mismatch
// would read factor rows that do not exist.
void CheckPosterior(const KovaResult& post, int K, Eigen::Index n) {
  if (post.mF.rows() == K && post.mF.cols() == n && post.mTau.size() == K &&
      post.mPib.size() == K)
    return;
  std::ostringstream line;
  line << "Cannot score candidates: the last fit has " << post.mF.rows()
       << " factor rows, the model " << K;
  Fail(line.str());
}

// log posterior odds that a loading on column t is non-zero, from the sums
// over the candidate's observations. A zero factor row (S = 0) gives NaN.
double LogOdds(double logO, double S, double Sfx, double Sxx, double N, double tau) {
  const double beta = S > 0 ? Sfx / S : 0.0;
  // sum (x - beta f)^2 expanded; rounding can take it a hair below 0.
  double s2 = (Sxx - 2 * beta * Sfx + beta * beta * S) / (N - 1);
  if (s2 < 0) s2 = 0;
  const double s02 = Sxx / N;
  const double v1 = s2 / S + tau;
  const double v0 = s02 / S;
  return logO + 0.5 * std::log(v0) - 0.5 * std::log(v1) - 0.5 * beta * beta * (v0 - v1) / (v0 * v1);
}

// Walks a ranked list: takes every entry whose value is above the threshold
// and stops once the cap is reached (checked after each entry, so a cap of 0
// still examines the first one). `probability` turns a value into the
// inclusion probability the messages give: the selected entries' go to
// `scores`, and the best candidate's (a variable left out) to best/bestScore.
template <typename ToProbability>
void TakeRanked(const std::vector<int>& index, const std::vector<double>& value, double threshold,
                int cap, const Array1D<int>& candidate, ToProbability probability,
                std::vector<int>& list, std::vector<double>& scores, int& best,
                double& bestScore) {
  scores.clear();
  best = -1;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (candidate(index[i]) == 0) continue;
    if (best < 0 || value[i] > value[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
  }
  bestScore = best < 0 ? 0.0 : probability(value[static_cast<std::size_t>(best)]);
  if (best >= 0) best = index[static_cast<std::size_t>(best)];
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (value[i] > threshold) {
      list.push_back(index[i]);
      scores.push_back(probability(value[i]));
      std::cout << index[i] + 1 << '\t' << value[i] << std::endl;
    }
    if (static_cast<int>(list.size()) >= cap) break;
  }
}

double FromLogOdds(double s) { return 1 / (1 + std::exp(-s)); }
double Same(double p) { return p; }

}  // namespace

Array1D<double> KovaEvo::ColumnPriorLogOdds(const Model& model) const {
  const int nH = model.NDesignVariables;
  const int q = mnResponses;
  const int K = nH + q + model.NLatentFactors;
  const double p = mnVariablesIn;
  const double P = mnAllRows - q;
  const KovaResult& post = mPosterior;
  CheckPosterior(post, K, post.mF.cols());
  Array1D<double> logO(K - nH);
  for (int t = nH; t < K; ++t) {
    // pi_t = PriorPiMean rho_t (N + q + p) / (N + q + P), odds pi / (1 - pi)
    const double pi =
        model.PriorPiMean * post.mPib(t) * (model.PriorRhoN + q + p) / (model.PriorRhoN + q + P);
    logO(t - nH) = std::log(pi / (1 - pi));
  }
  return logO;
}

Array2D<double> KovaEvo::CandidateLogOdds(const Model& model) const {
  const int nH = model.NDesignVariables;
  const int q = mnResponses;
  const int K = nH + q + model.NLatentFactors;
  const Eigen::Index P = mnAllRows - q;
  const Eigen::Index n = mAdjustedData.cols();
  const KovaResult& post = mPosterior;
  CheckPosterior(post, K, n);
  const Array1D<double> logO = ColumnPriorLogOdds(model);
  const Eigen::Index Ks = K - nH;

  const auto F = post.mF.bottomRows(Ks);         // scored factor rows, Ks x n
  const auto X = mAdjustedData.bottomRows(P);    // every X variable, P x n
  // Per variable and column: S = sum f^2, Sfx = sum f x; per variable Sxx and
  // N, all over kept observations (a held-out one has data but is not fitted).
  const Eigen::RowVectorXd keep = (mWeights.array() != 0).cast<double>().transpose();
  const bool allKept = keep.sum() == static_cast<double>(n);
  Array2D<double> S, Sfx(P, Ks);
  Array1D<double> Sxx, N;
  if (!mbXMask) {
    const Array2D<double> Fk = F.array().rowwise() * keep.array();
    Sfx.noalias() = X * Fk.transpose();
    const Array1D<double> s = Fk.rowwise().squaredNorm();
    S = s.transpose().replicate(P, 1);
    if (allKept) {
      Sxx = X.rowwise().squaredNorm();
    } else {
      Sxx.resize(P);
      for (Eigen::Index v = 0; v < P; ++v) Sxx(v) = X.row(v).cwiseAbs2().dot(keep);
    }
    N = Array1D<double>::Constant(P, keep.sum());
  } else {
    // Sums over each variable's observed set: products with its 0/1 row, in
    // blocks of variables so that the 0/1 matrix never costs a copy of the data.
    const Array2D<double> F2 = F.cwiseAbs2();
    S.resize(P, Ks);
    Sxx.resize(P);
    N.resize(P);
    Array2D<double> Obs, OX;
    for (Eigen::Index v0 = 0; v0 < P; v0 += kRowBlock) {
      const Eigen::Index rows = std::min(kRowBlock, P - v0);
      Obs = (mAllXMask.middleRows(v0, rows).array() == 0).cast<double>();
      Obs.array().rowwise() *= keep.array();
      OX = Obs.cwiseProduct(X.middleRows(v0, rows));
      S.middleRows(v0, rows).noalias() = Obs * F2.transpose();
      Sfx.middleRows(v0, rows).noalias() = OX * F.transpose();
      Sxx.segment(v0, rows) = OX.rowwise().squaredNorm();
      N.segment(v0, rows) = Obs.rowwise().sum();
    }
  }

  Array2D<double> logOdds(P, Ks);
  for (Eigen::Index v = 0; v < P; ++v)
    for (Eigen::Index c = 0; c < Ks; ++c)
      logOdds(v, c) = LogOdds(logO(c), S(v, c), Sfx(v, c), Sxx(v), N(v), post.mTau(nH + c));
  return logOdds;
}

int KovaEvo::FindIncludeVariables_1(std::vector<int>& list, Model& model) {
  list.clear();
  const int q = mnResponses;
  const int P = mnAllRows - q;
  if (mnVariablesIn == P) return 0;
  if (mAdjustedData.size() == 0) PrepareAdjustedData(model.NDesignVariables);

  const Array2D<double> logOdds = CandidateLogOdds(model);
  // A candidate's score is its best column; NaN terms never win the
  // comparison, and variables in the model keep the floor.
  std::vector<double> score(P, -1e9);
  for (int v = 0; v < P; ++v) {
    if (mCandidate(v) == 0) continue;
    for (Eigen::Index c = 0; c < logOdds.cols(); ++c)
      if (logOdds(v, c) > score[v]) score[v] = logOdds(v, c);
  }
  std::vector<int> order;
  util::sort(P, score.data(), order, -1);
  for (int& i : order) --i;

  const double T = model.EvolIncludeVariableThreshold;
  TakeRanked(order, score, std::log(T / (1 - T)), model.EvolMaximumVariablesPerIteration,
             mCandidate, FromLogOdds, list, mSelectedScores, mBestCandidate, mBestScore);
  return static_cast<int>(list.size());
}

int KovaEvo::FindIncludeVariables(std::vector<int>& list, Model& model) {
  const int q = mnResponses;
  const int P = mnAllRows - q;
  if (mnVariablesIn == P) return 0;
  const int nH = model.NDesignVariables;
  {
    KovaScreener screener;
    list.clear();
    screener.SetData(mAllData, mAllXMask, mCandidate, mPosterior.mF, mWeights, q, mVariablesIn,
                     mnVariablesIn, mbXMask);
    screener.InitResponse(mnBinary, mnCategorical, mnSurvival, mnContinuous, mnExtraRows);
    screener.Initialise(model, *this);
    screener.Run(model);
    screener.RankVariables(nH - model.NControlVariables, nH, mnVariablesIn, true);
    TakeRanked(screener.mRankIndex, screener.mRankValue, model.EvolIncludeVariableThreshold,
               model.EvolMaximumVariablesPerIteration, mCandidate, Same, list, mSelectedScores,
               mBestCandidate, mBestScore);
  }
  return static_cast<int>(list.size());
}

void KovaEvo::CalculateExternalProbs(Model& model) {
  const int nH = model.NDesignVariables;
  const int q = mnResponses;
  const int k = model.NLatentFactors;
  const int P = mnAllRows - q;
  const int p = mnVariablesIn;
  // The screening method never needed the adjusted data; the table must
  // still hold real probabilities.
  if (p < P && mAdjustedData.size() == 0) PrepareAdjustedData(nH);

  mExternalProb.setZero(P - p, q + k + 1);
  if (p < P) {
    const Array2D<double> logOdds = CandidateLogOdds(model);
    Eigen::Index j = 0;
    for (int v = 0; v < P; ++v) {
      if (mCandidate(v) == 0) continue;
      mExternalProb(j, 0) = v + 1;
      for (Eigen::Index c = 0; c < logOdds.cols(); ++c)
        mExternalProb(j, c + 1) = 1 / (1 + std::exp(-logOdds(v, c)));
      ++j;
    }
  }
  SaveData(mOutput, "mExternalProb.txt", mExternalProb);

  // Its twin with names: each left-out variable and its probability of
  // joining each response factor and latent factor.
  TableNames names = NameTheFit(*this, nH, {});
  NameLatentFactors(names, nH + q + k);
  const int fileResponses = mnBinary + mnCategorical + mnSurvival + mnContinuous;
  mOutput.Write("external_prob.tsv", [&](std::ostream& out) {
    out << "index\tvariable";
    for (int c = 0; c < q + k; ++c) out << '\t' << Cell(names.factors[nH + c]);
    out << '\n';
    for (Eigen::Index j = 0; j < mExternalProb.rows(); ++j) {
      const int v = static_cast<int>(mExternalProb(j, 0));
      out << v << '\t' << Cell(FileRowName(fileResponses + v - 1));
      for (Eigen::Index c = 1; c < mExternalProb.cols(); ++c) out << '\t' << mExternalProb(j, c);
      out << '\n';
    }
  });
}

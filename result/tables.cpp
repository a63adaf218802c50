#include "result/tables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <sstream>

#include "util/error.h"

namespace {

enum class Kind { Binary, Categorical, Survival, Continuous };

// A response as the data file holds it, and the fitted rows it became.
struct Response {
  Kind kind;
  std::string name;
  int first;   // first fitted row
  int end;     // one past the last (first == end: a categorical response of code 0 only)
  int levels;  // categorical: its level rows in the level counts, and their first
  int levelStart;
};

std::vector<Response> FileResponses(const KovaRawData& d) {
  std::vector<Response> out;
  const int nB = d.mnBinary, nC = d.mnCategorical, nS = d.mnSurvival, nT = d.mnContinuous;
  int levelStart = 0;
  for (int r = 0; r < nB + nC + nS + nT; ++r) {
    Response x{Kind::Binary, d.FileRowName(r), r, r + 1, 0, 0};
    if (r >= nB + nC + nS) {
      x.kind = Kind::Continuous;
    } else if (r >= nB + nC) {
      x.kind = Kind::Survival;
    } else if (r >= nB) {
      const int g = r - nB;
      x.kind = Kind::Categorical;
      x.first = d.mCategoryRows(g, 1);
      x.end = d.mCategoryRows(g, 2);
      x.levels = x.end - x.first + 1;
      x.levelStart = levelStart;
      levelStart += x.levels;
    }
    if (r >= nB + nC) {
      // Past the categorical responses, their extra indicator rows shift the rest.
      x.first = r + d.mnExtraRows;
      x.end = x.first + 1;
    }
    out.push_back(x);
  }
  return out;
}

// What centring took off fitted row i (nothing without centring).
double RowMean(const KovaRawData& d, int i) {
  return i < d.mRowMeans.size() ? d.mRowMeans(i) : 0.0;
}

// Variance of each factor row over the kept observations.
Array1D<double> KeptVariance(const Array2D<double>& F, const Array1D<double>& weights) {
  const auto kept = (weights.array() > 0).cast<double>().matrix();
  const double count = kept.sum();
  Array1D<double> v = Array1D<double>::Zero(F.rows());
  if (count < 2) return v;
  for (Eigen::Index l = 0; l < F.rows(); ++l) {
    const double mean = F.row(l).dot(kept.transpose()) / count;
    v(l) = (F.row(l).array() - mean).square().matrix().dot(kept.transpose()) / (count - 1);
  }
  return v;
}

// The chains' values of one quantity, comma-separated in chain order.
template <class Value>
std::string PerChain(const ChainSummaries& chains, Value value) {
  std::ostringstream s;
  for (std::size_t c = 0; c < chains.chains.size(); ++c)
    s << (c > 0 ? "," : "") << value(*chains.chains[c]);
  return s.str();
}

const char* YesNo(bool agree) { return agree ? "yes" : "no"; }

// Entry (i, j) of a summary array; NaN (written as an empty cell) when the
// array is absent, as in a summary of sums without spreads.
double At(const Array2D<double>& a, Eigen::Index i, Eigen::Index j) {
  return i < a.rows() && j < a.cols() ? a(i, j) : std::numeric_limits<double>::quiet_NaN();
}

// A value the summary may not define: empty rather than NaN.
struct Maybe {
  double v;
};
std::ostream& operator<<(std::ostream& out, Maybe m) {
  if (!std::isnan(m.v)) out << m.v;
  return out;
}

// The sd, 5% and 95% quantile cells of entry (i, j) of `in`, the quantiles
// moved by `shift` as the mean is; each preceded by a tab.
void IntervalCells(std::ostream& out, const Interval& in, Eigen::Index i, Eigen::Index j,
                   double shift = 0) {
  out << '\t' << Maybe{in.Sd(i, j)} << '\t' << Maybe{in.Low(i, j) + shift} << '\t'
      << Maybe{in.High(i, j) + shift};
}

// Whether the chains agree on loading (i, l): on whether it is in the model
// (the R-hat of its 0/1 inclusion draws, from each chain's frequency), and,
// among the chains that include it with probability 0.5 or more, on its
// sign: chains whose factors came out mirrored would pool to a loading near
// 0 that none of them drew.
struct LoadingAgreement {
  double rhat = 1;
  bool signsDiffer = false;
  bool someChainIncludes = false;
  bool Agree() const { return rhat <= kAgreementRhat && !signsDiffer; }
};

LoadingAgreement CompareLoading(const ChainSummaries& chains, Eigen::Index i, Eigen::Index l) {
  LoadingAgreement a;
  std::vector<double> frequency;
  bool positive = false, negative = false;
  for (const KovaResult* c : chains.chains) {
    frequency.push_back(c->mBz(i, l));
    if (c->mPostPib(i, l) < 0.5) continue;
    a.someChainIncludes = true;
    positive = positive || c->mA(i, l) > 0;
    negative = negative || c->mA(i, l) < 0;
  }
  a.rhat = RhatOfFrequencies(frequency, chains.draws);
  a.signsDiffer = positive && negative;
  return a;
}

void WriteSettings(FileSet& set, const Model& model) {
  set.Write("settings.txt", [&](std::ostream& out) {
    model.Write(out);
    // The keys a default file leaves out that shaped this run: with them
    // the file, used as a parameter file, repeats the run.
    out << "\n#run section\n";
    if (!model.WeightFile.empty()) out << "WeightFile = " << model.WeightFile << '\n';
    if (model.Chains > 1) out << "Chains = " << model.Chains << '\n';
    out << "Seed = " << model.Seed << '\n';
  });
}

void WriteLayout(FileSet& set, const TableNames& names, const KovaRawData& d) {
  set.Write("layout.tsv", [&](std::ostream& out) {
    out << "axis\tindex\tname\tkind\n";
    for (std::size_t i = 0; i < names.rows.size(); ++i)
      out << "row\t" << i << '\t' << Cell(names.rows[i]) << '\t'
          << (static_cast<int>(i) < d.mnResponses ? "response" : "X") << '\n';
    for (std::size_t l = 0; l < names.factors.size(); ++l)
      out << "factor\t" << l << '\t' << Cell(names.factors[l]) << '\t' << names.factorKinds[l]
          << '\n';
  });
}

void WriteLoadings(FileSet& set, const TableNames& names, const KovaResult& post, int nH,
                   const ChainSummaries& chains) {
  const bool compare = chains.chains.size() >= 2;
  set.Write("loadings.tsv", [&](std::ostream& out) {
    out << "variable\tfactor\tinclusion_probability\tloading";
    // The spread's columns come before the chains': those end the table.
    out << "\tsd\tq05\tq95";
    if (compare) out << "\tchains_agree\trhat\tchain_probabilities\tchain_loadings";
    out << '\n';
    std::vector<int> rows;
    for (Eigen::Index l = nH; l < post.mA.cols(); ++l) {
      rows.clear();
      for (Eigen::Index i = 0; i < post.mA.rows(); ++i) {
        // A loading that some chains include and others leave out can pool
        // below 0.5: it is listed all the same, so that the disagreement
        // shows.
        bool listed = post.mPostPib(i, l) >= 0.5;
        if (!listed && compare) {
          const LoadingAgreement a = CompareLoading(chains, i, l);
          listed = a.someChainIncludes && !a.Agree();
        }
        if (listed) rows.push_back(static_cast<int>(i));
      }
      std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        if (post.mPostPib(a, l) != post.mPostPib(b, l))
          return post.mPostPib(a, l) > post.mPostPib(b, l);
        return std::abs(post.mA(a, l)) > std::abs(post.mA(b, l));
      });
      for (int i : rows) {
        out << Cell(names.rows[i]) << '\t' << Cell(names.factors[l]) << '\t'
            << post.mPostPib(i, l) << '\t' << post.mA(i, l);
        IntervalCells(out, post.mIntervalA, i, l);
        if (compare) {
          const LoadingAgreement a = CompareLoading(chains, i, l);
          out << '\t' << YesNo(a.Agree()) << '\t' << a.rhat << '\t'
              << PerChain(chains, [&](const KovaResult& c) { return c.mPostPib(i, l); }) << '\t'
              << PerChain(chains, [&](const KovaResult& c) { return c.mA(i, l); });
        }
        out << '\n';
      }
    }
  });
}

void WriteFactors(FileSet& set, const TableNames& names, const KovaResult& post, int nH) {
  set.Write("factors.tsv", [&](std::ostream& out) {
    out << "observation";
    for (Eigen::Index l = nH; l < post.mF.rows(); ++l) out << '\t' << Cell(names.factors[l]);
    for (Eigen::Index l = nH; l < post.mF.rows(); ++l)
      for (const char* what : {"_sd", "_q05", "_q95"}) out << '\t' << Cell(names.factors[l]) << what;
    out << '\n';
    for (Eigen::Index j = 0; j < post.mF.cols(); ++j) {
      out << Cell(names.observations[j]);
      for (Eigen::Index l = nH; l < post.mF.rows(); ++l) out << '\t' << post.mF(l, j);
      for (Eigen::Index l = nH; l < post.mF.rows(); ++l) IntervalCells(out, post.mIntervalF, l, j);
      out << '\n';
    }
  });
}

// The most probable level of a categorical response r at observation j.
Eigen::Index BestLevel(const KovaResult& post, const Response& r, Eigen::Index j) {
  Eigen::Index best = 0;
  post.mLevel.col(j).segment(r.levelStart, r.levels).maxCoeff(&best);
  return best;
}

// The R-hat of the chains' predictions of response r at observation j, as
// that of the predicted value's draws: a 0/1 label or level drawn with each
// chain's probability has within-chain variance p (1 - p) exactly (for a
// categorical response the largest R-hat over its levels); a value drawn
// around the linear predictor has at least the row's psi, which stands in
// for it, so that the R-hat errs on the side of flagging.
double PredictionRhat(const ChainSummaries& chains, const Response& r, const KovaRawData& d,
                      Eigen::Index j) {
  std::vector<double> values;
  auto each = [&](auto value) {
    values.clear();
    for (const KovaResult* c : chains.chains) values.push_back(value(*c));
  };
  switch (r.kind) {
    case Kind::Binary:
      each([&](const KovaResult& c) { return c.mAbove(r.first, j); });
      return RhatOfFrequencies(values, chains.draws);
    case Kind::Categorical: {
      double worst = 0;
      for (int l = 0; l < r.levels; ++l) {
        each([&](const KovaResult& c) { return c.mLevel(r.levelStart + l, j); });
        worst = std::max(worst, RhatOfFrequencies(values, chains.draws));
      }
      return worst;
    }
    case Kind::Survival:
    case Kind::Continuous: {
      double W = 0;
      for (const KovaResult* c : chains.chains) W += c->mPsi(r.first);
      W /= static_cast<double>(chains.chains.size());
      each([&](const KovaResult& c) { return c.mLinear(r.first, j) + RowMean(d, r.first); });
      return RhatOfMeans(values, W, chains.draws);
    }
  }
  return 1;
}

// Each chain's prediction, as the prediction column gives it.
std::string ChainPredictions(const ChainSummaries& chains, const Response& r,
                             const KovaRawData& d, Eigen::Index j) {
  return PerChain(chains, [&](const KovaResult& c) {
    switch (r.kind) {
      case Kind::Binary:
        return c.mAbove(r.first, j);
      case Kind::Categorical:
        return static_cast<double>(BestLevel(c, r, j));
      case Kind::Survival:
      case Kind::Continuous:
        return c.mLinear(r.first, j) + RowMean(d, r.first);
    }
    return 0.0;
  });
}

// The latent value's sd and quantiles (one comma-separated value per
// indicator row of a categorical response), then the prediction's for a
// survival or continuous response; empty cells for the prediction of a
// binary or categorical one, a frequency whose spread the draws do not
// have.
void LatentIntervalCells(std::ostream& out, const Response& r, const KovaRawData& d,
                         const KovaResult& post, Eigen::Index j) {
  const Interval& z = post.mIntervalZ;
  if (r.kind == Kind::Categorical) {
    for (const Array2D<double>* a : {&z.sd, &z.low, &z.high}) {
      out << '\t';
      for (int t = r.first; t < r.end; ++t) out << (t > r.first ? "," : "") << Maybe{At(*a, t, j)};
    }
    out << "\t\t\t";
    return;
  }
  const bool continuous = r.kind == Kind::Survival || r.kind == Kind::Continuous;
  const double shift = continuous ? RowMean(d, r.first) : 0.0;
  IntervalCells(out, z, r.first, j, shift);
  if (continuous)
    IntervalCells(out, post.mIntervalLinear, r.first, j, shift);
  else
    out << "\t\t\t";
}

void WriteResponses(FileSet& set, const std::vector<Response>& responses, const TableNames& names,
                    const KovaRawData& d, const KovaResult& post, const ChainSummaries& chains) {
  const bool compare = chains.chains.size() >= 2;
  int topLevel = -1;
  for (const Response& r : responses)
    if (r.kind == Kind::Categorical) topLevel = std::max(topLevel, r.levels - 1);
  set.Write("responses.tsv", [&](std::ostream& out) {
    out << "response\tobservation\tstatus\tobserved\tlatent\tprediction";
    for (int l = 0; l <= topLevel; ++l) out << "\tp" << l;
    out << "\tlatent_sd\tlatent_q05\tlatent_q95\tprediction_sd\tprediction_q05\tprediction_q95";
    if (compare) out << "\tchains_agree\trhat\tchain_predictions";
    out << '\n';
    for (std::size_t f = 0; f < responses.size(); ++f) {
      const Response& r = responses[f];
      for (Eigen::Index j = 0; j < d.mData.cols(); ++j) {
        const double mask = r.end > r.first ? d.mYMask(r.first, j) : 0.0;
        const bool censored = r.kind == Kind::Survival && mask != 0 && mask != 1;
        const char* status = d.mWeights(j) == 0 ? "held out"
                             : mask == 0        ? "observed"
                             : censored         ? "censored"
                                                : "hidden";
        out << Cell(r.name) << '\t' << Cell(names.observations[j]) << '\t' << status << '\t';
        if (mask == 0 || censored) out << d.mRawResponses(static_cast<Eigen::Index>(f), j);
        out << '\t';
        const int i = r.first;
        switch (r.kind) {
          case Kind::Binary:
            out << post.mZ(i, j) << '\t' << post.mAbove(i, j);
            break;
          case Kind::Categorical: {
            for (int t = r.first; t < r.end; ++t) out << (t > r.first ? "," : "") << post.mZ(t, j);
            auto p = post.mLevel.col(j).segment(r.levelStart, r.levels);
            out << '\t' << BestLevel(post, r, j);
            for (int l = 0; l <= topLevel; ++l) {
              out << '\t';
              if (l < r.levels) out << p(l);
            }
            break;
          }
          case Kind::Survival:
          case Kind::Continuous:
            out << post.mZ(i, j) + RowMean(d, i) << '\t' << post.mLinear(i, j) + RowMean(d, i);
            break;
        }
        if (r.kind != Kind::Categorical)
          for (int l = 0; l <= topLevel; ++l) out << '\t';
        LatentIntervalCells(out, r, d, post, j);
        if (compare) {
          const double rhat = PredictionRhat(chains, r, d, j);
          out << '\t' << YesNo(rhat <= kAgreementRhat) << '\t' << rhat << '\t'
              << ChainPredictions(chains, r, d, j);
        }
        out << '\n';
      }
    }
  });
}

// The groups of rows a share sums over: each response's rows, then X.
std::vector<std::pair<int, int>> ShareGroups(const std::vector<Response>& responses,
                                             const KovaRawData& d, Eigen::Index m) {
  std::vector<std::pair<int, int>> groups;
  for (const Response& r : responses) groups.emplace_back(r.first, r.end);
  groups.emplace_back(d.mnResponses, static_cast<int>(m));
  return groups;
}

// Per non-design factor, the share of each group's variance that it
// explains, from the posterior means: loading (times its inclusion
// probability) squared times the factor's variance over the kept
// observations, against the sum of these over the factors plus the
// idiosyncratic variance. Correlation between factors is left out. One row
// per non-design factor, then the noise; one column per group.
Array2D<double> Shares(const std::vector<std::pair<int, int>>& groups, const KovaRawData& d,
                       const KovaResult& post, int nH) {
  const Eigen::Index K = post.mA.cols(), m = post.mA.rows();
  const Array1D<double> var = KeptVariance(post.mF, d.mWeights);
  // Explained variance of row i by factor l, and each row's total.
  Array2D<double> part(m, K);
  part.setZero();
  for (Eigen::Index l = nH; l < K; ++l)
    part.col(l) = (post.mA.col(l).array() * post.mBz.col(l).array()).square() * var(l);
  const Array1D<double> total = part.rowwise().sum() + post.mPsi;
  auto share = [&](const std::pair<int, int>& g, auto value) {
    double num = 0, den = 0;
    for (int i = g.first; i < g.second; ++i) {
      num += value(i);
      den += total(i);
    }
    return den > 0 ? num / den : 0.0;
  };
  Array2D<double> shares(K - nH + 1, static_cast<Eigen::Index>(groups.size()));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto c = static_cast<Eigen::Index>(g);
    for (Eigen::Index l = nH; l < K; ++l)
      shares(l - nH, c) = share(groups[g], [&](int i) { return part(i, l); });
    shares(K - nH, c) = share(groups[g], [&](int i) { return post.mPsi(i); });
  }
  return shares;
}

// With several chains each row ends in whether the chains agree and the
// largest spread, over the row's columns, of the chains' own shares (each
// from that chain's summary, as its variance.tsv gives them). A share is a
// function of posterior means, not a mean of draws, so it has no R-hat of
// its own: the chains disagree on it when two of them differ by more than
// kAgreementShareSpread.
void WriteVariance(FileSet& set, const std::vector<Response>& responses, const KovaRawData& d,
                   const KovaResult& post, const TableNames& names, int nH,
                   const ChainSummaries& chains) {
  const Eigen::Index K = post.mA.cols();
  const auto groups = ShareGroups(responses, d, post.mA.rows());
  const Array2D<double> pooled = Shares(groups, d, post, nH);
  const bool compare = chains.chains.size() >= 2;
  Array2D<double> low = pooled, high = pooled;
  if (compare) {
    low.setConstant(std::numeric_limits<double>::infinity());
    high.setConstant(-std::numeric_limits<double>::infinity());
    for (const KovaResult* c : chains.chains) {
      const Array2D<double> own = Shares(groups, d, *c, nH);
      low = low.cwiseMin(own);
      high = high.cwiseMax(own);
    }
  }
  set.Write("variance.tsv", [&](std::ostream& out) {
    out << "factor";
    for (const Response& r : responses) out << '\t' << Cell(r.name);
    out << "\tX variables";
    if (compare) out << "\tchains_agree\tchain_spread";
    out << '\n';
    for (Eigen::Index row = 0; row < pooled.rows(); ++row) {
      out << (row + nH < K ? Cell(names.factors[row + nH]) : "noise");
      for (Eigen::Index g = 0; g < pooled.cols(); ++g) out << '\t' << pooled(row, g);
      if (compare) {
        const double spread = (high.row(row) - low.row(row)).maxCoeff();
        out << '\t' << YesNo(spread <= kAgreementShareSpread) << '\t' << spread;
      }
      out << '\n';
    }
  });
}

}  // namespace

std::string Cell(const std::string& name) {
  std::string s = name;
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
                  ' ');
  return s;
}

TableNames NameTheFit(const KovaRawData& d, int nH, const std::vector<std::string>& xNames) {
  TableNames names;
  names.rows.resize(d.mnResponses);
  for (const Response& r : FileResponses(d)) {
    for (int i = r.first; i < r.end; ++i)
      names.rows[i] =
          r.kind == Kind::Categorical ? r.name + "=" + std::to_string(i - r.first) : r.name;
  }
  names.rows.insert(names.rows.end(), xNames.begin(), xNames.end());
  for (int l = 0; l < nH; ++l) {
    names.factors.push_back("design" + std::to_string(l + 1));
    names.factorKinds.push_back("design");
  }
  for (int i = 0; i < d.mnResponses; ++i) {
    names.factors.push_back("factor_" + names.rows[i]);
    names.factorKinds.push_back("response");
  }
  for (Eigen::Index j = 0; j < d.mData.cols(); ++j)
    names.observations.push_back(d.ObservationName(static_cast<int>(j)));
  return names;
}

void NameLatentFactors(TableNames& names, Eigen::Index K) {
  // The latent factors are what is left of the fitted columns.
  for (Eigen::Index l = static_cast<Eigen::Index>(names.factors.size()), t = 1; l < K; ++l, ++t) {
    names.factors.push_back("latent" + std::to_string(t));
    names.factorKinds.push_back("latent");
  }
}

double RhatOfMeans(const std::vector<double>& means, double W, int n) {
  const std::size_t C = means.size();
  if (C < 2) return 1;
  // Offsets from the first mean: equal means then give exactly no spread,
  // which must not read as a disagreement when W is 0.
  double offset = 0;
  for (const double x : means) offset += x - means.front();
  const double grand = means.front() + offset / static_cast<double>(C);
  double between = 0;  // B / n
  for (const double x : means) between += (x - grand) * (x - grand);
  between /= static_cast<double>(C - 1);
  if (!(W > 0)) return between > 0 ? std::numeric_limits<double>::infinity() : 1.0;
  const double N = std::max(n, 1);
  return std::sqrt(((N - 1) / N * W + between) / W);
}

double RhatOfFrequencies(const std::vector<double>& p, int n) {
  double W = 0;
  for (const double x : p) W += std::max(0.0, x * (1 - x));
  W /= static_cast<double>(std::max<std::size_t>(p.size(), 1));
  if (n > 1) W *= static_cast<double>(n) / (n - 1);
  return RhatOfMeans(p, W, n);
}

void AddTables(FileSet& set, const KovaRawData& data, const KovaResult& post,
               const TableNames& given, const Model& model, const ChainSummaries& chains) {
  TableNames names = given;
  NameLatentFactors(names, post.mA.cols());
  if (static_cast<Eigen::Index>(names.rows.size()) != post.mA.rows() ||
      static_cast<Eigen::Index>(names.observations.size()) != post.mF.cols())
    Fail("The names of the rows or observations do not match the fit's result tables");
  const int nH = post.mnDesign;
  const std::vector<Response> responses = FileResponses(data);
  WriteSettings(set, model);
  WriteLayout(set, names, data);
  WriteLoadings(set, names, post, nH, chains);
  WriteFactors(set, names, post, nH);
  if (!responses.empty()) WriteResponses(set, responses, names, data, post, chains);
  WriteVariance(set, responses, data, post, names, nH, chains);
}

void AddPredictionTables(FileSet& set, const KovaRawData& data, const KovaResult& post,
                         const TableNames& given) {
  TableNames names = given;
  NameLatentFactors(names, post.mA.cols());
  if (static_cast<Eigen::Index>(names.observations.size()) != post.mF.cols())
    Fail("The names of the observations do not match the prediction's tables");
  const std::vector<Response> responses = FileResponses(data);
  WriteFactors(set, names, post, post.mnDesign);
  if (!responses.empty()) WriteResponses(set, responses, names, data, post, {});
}

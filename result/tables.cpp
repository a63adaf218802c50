#include "result/tables.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>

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

void WriteLoadings(FileSet& set, const TableNames& names, const KovaResult& post, int nH) {
  set.Write("loadings.tsv", [&](std::ostream& out) {
    out << "variable\tfactor\tinclusion_probability\tloading\n";
    std::vector<int> rows;
    for (Eigen::Index l = nH; l < post.mA.cols(); ++l) {
      rows.clear();
      for (Eigen::Index i = 0; i < post.mA.rows(); ++i)
        if (post.mPostPib(i, l) >= 0.5) rows.push_back(static_cast<int>(i));
      std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        if (post.mPostPib(a, l) != post.mPostPib(b, l))
          return post.mPostPib(a, l) > post.mPostPib(b, l);
        return std::abs(post.mA(a, l)) > std::abs(post.mA(b, l));
      });
      for (int i : rows)
        out << Cell(names.rows[i]) << '\t' << Cell(names.factors[l]) << '\t'
            << post.mPostPib(i, l) << '\t' << post.mA(i, l) << '\n';
    }
  });
}

void WriteFactors(FileSet& set, const TableNames& names, const KovaResult& post, int nH) {
  set.Write("factors.tsv", [&](std::ostream& out) {
    out << "observation";
    for (Eigen::Index l = nH; l < post.mF.rows(); ++l) out << '\t' << Cell(names.factors[l]);
    out << '\n';
    for (Eigen::Index j = 0; j < post.mF.cols(); ++j) {
      out << Cell(names.observations[j]);
      for (Eigen::Index l = nH; l < post.mF.rows(); ++l) out << '\t' << post.mF(l, j);
      out << '\n';
    }
  });
}

void WriteResponses(FileSet& set, const std::vector<Response>& responses, const TableNames& names,
                    const KovaRawData& d, const KovaResult& post) {
  int topLevel = -1;
  for (const Response& r : responses)
    if (r.kind == Kind::Categorical) topLevel = std::max(topLevel, r.levels - 1);
  set.Write("responses.tsv", [&](std::ostream& out) {
    out << "response\tobservation\tstatus\tobserved\tlatent\tprediction";
    for (int l = 0; l <= topLevel; ++l) out << "\tp" << l;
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
            Eigen::Index best = 0;
            p.maxCoeff(&best);
            out << '\t' << best;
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
        out << '\n';
      }
    }
  });
}

// Per non-design factor, the share of each response's and of all X
// variables' variance that it explains, from the posterior means: loading
// (times its inclusion probability) squared times the factor's variance over
// the kept observations, against the sum of these over the factors plus the
// idiosyncratic variance. Correlation between factors is left out.
void WriteVariance(FileSet& set, const std::vector<Response>& responses, const KovaRawData& d,
                   const KovaResult& post, const TableNames& names, int nH) {
  const Eigen::Index K = post.mA.cols(), m = post.mA.rows();
  const Array1D<double> var = KeptVariance(post.mF, d.mWeights);
  // Explained variance of row i by factor l, and each row's total.
  Array2D<double> part(m, K);
  part.setZero();
  for (Eigen::Index l = nH; l < K; ++l)
    part.col(l) = (post.mA.col(l).array() * post.mBz.col(l).array()).square() * var(l);
  const Array1D<double> total = part.rowwise().sum() + post.mPsi;

  // The groups of rows a column sums over: each response's rows, then X.
  std::vector<std::pair<int, int>> groups;
  for (const Response& r : responses) groups.emplace_back(r.first, r.end);
  groups.emplace_back(d.mnResponses, static_cast<int>(m));
  auto share = [&](const std::pair<int, int>& g, auto value) {
    double num = 0, den = 0;
    for (int i = g.first; i < g.second; ++i) {
      num += value(i);
      den += total(i);
    }
    return den > 0 ? num / den : 0.0;
  };

  set.Write("variance.tsv", [&](std::ostream& out) {
    out << "factor";
    for (const Response& r : responses) out << '\t' << Cell(r.name);
    out << "\tX variables\n";
    for (Eigen::Index l = nH; l < K; ++l) {
      out << Cell(names.factors[l]);
      for (const auto& g : groups) out << '\t' << share(g, [&](int i) { return part(i, l); });
      out << '\n';
    }
    out << "noise";
    for (const auto& g : groups) out << '\t' << share(g, [&](int i) { return post.mPsi(i); });
    out << '\n';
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

void AddTables(FileSet& set, const KovaRawData& data, const KovaResult& post,
               const TableNames& given, const Model& model) {
  TableNames names = given;
  NameLatentFactors(names, post.mA.cols());
  if (static_cast<Eigen::Index>(names.rows.size()) != post.mA.rows() ||
      static_cast<Eigen::Index>(names.observations.size()) != post.mF.cols())
    Fail("The names of the rows or observations do not match the fit's result tables");
  const int nH = post.mnDesign;
  const std::vector<Response> responses = FileResponses(data);
  WriteSettings(set, model);
  WriteLayout(set, names, data);
  WriteLoadings(set, names, post, nH);
  WriteFactors(set, names, post, nH);
  if (!responses.empty()) WriteResponses(set, responses, names, data, post);
  WriteVariance(set, responses, data, post, names, nH);
}

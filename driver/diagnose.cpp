/*
 * Judges whether traced draws have converged, and lays out pooled inclusion indicators so that
 * they can be judged too. AddDiagnostics gathers one scalar at a time from every chain, has
 * util::Diagnose assess it, adds its mean and spread, and writes a row per scalar before
 * WarningLine condenses the same verdicts into one line. DiagnosticStatus and WarningLine apply
 * the same two limits separately, so a change to either rule belongs in both. AddDiagnostics reads
 * row s of every chain as the same scalar; PoolIndicators gives the indicator rows that common
 * order by rewriting the chains' matrices in place.
 */
#include "driver/diagnose.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>

#include "result/tables.h"

namespace {

// A value that could not be computed prints as NA, so a table row keeps its columns. Infinity is
// caught before the stream formats it, which keeps its spelling fixed.
std::string Number(const std::optional<double>& v, int decimals) {
  if (!v) return "NA";
  if (std::isinf(*v)) return "inf";
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << *v;
  return s.str();
}

// The warning line for the scalars' diagnostics, or "" when every one that
// could be judged is converged and mixes well enough.
std::string WarningLine(const std::vector<std::string>& names,
                        const std::vector<util::ConvergenceDiagnostics>& diagnostics, int C) {
  const bool one = C == 1;
  // One scalar with too few draws is enough to return here, before any R-hat or ESS of the others
  // is compared.
  const bool tooFew = std::any_of(diagnostics.begin(), diagnostics.end(), [](const auto& d) {
    return d.status == util::DrawsStatus::kTooFewDraws;
  });
  if (tooFew) {
    return one ? "Warning: too few kept draws to judge whether the chain has converged (at "
                 "least 4 are needed); see diagnostics.tsv"
               : "Warning: too few kept draws per chain to judge whether the chains have "
                 "converged (at least 4 are needed); see diagnostics.tsv";
  }
  // The worst R-hat and the smallest bulk ESS over the scalars that could be
  // judged; constant ones (structural zeros, a fixed alpha) have neither.
  std::ptrdiff_t worstRhat = -1, worstEss = -1;
  for (std::size_t s = 0; s < names.size(); ++s) {
    const auto& d = diagnostics[s];
    if (d.status != util::DrawsStatus::kUsable) continue;
    const auto i = static_cast<std::ptrdiff_t>(s);
    // An index of -1 means no scalar has been taken yet, and is tested first so that it never
    // indexes diagnostics. The strict comparisons keep the earliest scalar on a tie.
    if (d.rhat && (worstRhat < 0 || *d.rhat > *diagnostics[worstRhat].rhat)) worstRhat = i;
    if (d.essBulk && (worstEss < 0 || *d.essBulk < *diagnostics[worstEss].essBulk)) worstEss = i;
  }
  const bool highRhat = worstRhat >= 0 && *diagnostics[worstRhat].rhat > kRhatLimit;
  // The ESS limit grows with the number of chains: 4 chains need 400 in all, so 399 warns and 400
  // does not.
  const bool lowEss = worstEss >= 0 && *diagnostics[worstEss].essBulk < kEssPerChain * C;
  if (!highRhat && !lowEss) return "";
  // A usable scalar has both values; each part is still guarded, so that a
  // scalar without one cannot index nothing.
  std::ostringstream line;
  line << (one ? "Warning: the chain has not converged:" : "Warning: the chains have not converged:");
  if (worstRhat >= 0)
    line << " largest R-hat " << Number(diagnostics[worstRhat].rhat, 3) << " ("
         << names[worstRhat] << ")" << (worstEss >= 0 ? "," : ";");
  if (worstEss >= 0)
    line << " smallest bulk ESS " << Number(diagnostics[worstEss].essBulk, 0) << " ("
         << names[worstEss] << ");";
  line << " wanted R-hat <= " << kRhatLimit << " and bulk ESS >= " << kEssPerChain
       << (one ? "" : " per chain") << "; see diagnostics.tsv";
  return line.str();
}

// The mean and sd of a scalar's traced draws over every chain, and the
// Monte Carlo standard error of that mean, sd / sqrt(bulk ESS): how far the
// mean of these draws may be from the posterior mean for want of draws.
struct MeanSpread {
  std::optional<double> mean, sd, mcse;
};

// Works in one pass over all chains as if they were one. Draws 5, 7, 9 give shift 5, sum 6 and
// squares 20, hence mean 5 + 6/3 = 7 and sd sqrt((20 - 12) / 2) = 2.
MeanSpread TracedSpread(const util::ChainDraws& draws, const util::ConvergenceDiagnostics& d) {
  MeanSpread out;
  double n = 0, shift = 0, sum = 0, squares = 0;
  for (const auto& chain : draws) {
    for (const double x : chain) {
      // A single NaN or infinity leaves all three values empty, which the table shows as NA.
      if (!std::isfinite(x)) return out;
      if (n == 0) shift = x;
      // Deviations from the first draw: no cancellation in the sum of squares.
      sum += x - shift;
      squares += (x - shift) * (x - shift);
      n += 1;
    }
  }
  if (n == 0) return out;
  out.mean = shift + sum / n;
  if (n < 2) return out;
  // Rounding can take the difference slightly below zero for nearly equal draws; the clamp keeps
  // the square root from giving NaN.
  out.sd = std::sqrt(std::max(0.0, (squares - sum * (sum / n)) / (n - 1)));
  if (d.status == util::DrawsStatus::kConstant) out.mcse = 0.0;
  // An sd of 2 with a bulk ESS of 400 gives 2 / 20 = 0.1. Without a positive ESS the error stays
  // empty, or 0 for a constant scalar.
  if (d.essBulk && *d.essBulk > 0) out.mcse = *out.sd / std::sqrt(*d.essBulk);
  return out;
}

}  // namespace

// R-hat is tested before ESS, so a scalar that misses both limits reads "not converged". A value
// that is absent passes its test.
std::string DiagnosticStatus(const util::ConvergenceDiagnostics& d, int chains) {
  switch (d.status) {
    case util::DrawsStatus::kUsable:
      if (d.rhat && *d.rhat > kRhatLimit) return "not converged";
      if (d.essBulk && *d.essBulk < kEssPerChain * chains) return "low ess";
      return "ok";
    case util::DrawsStatus::kNoChains:
      return "no draws";
    case util::DrawsStatus::kUnequalLengths:
      return "unequal chain lengths";
    case util::DrawsStatus::kTooFewDraws:
      return "too few draws";
    case util::DrawsStatus::kNotFinite:
      return "not finite";
    case util::DrawsStatus::kConstant:
      return "constant";
  }
  return "no draws";
}

std::string AddDiagnostics(FileSet& set, const std::vector<std::string>& names,
                           const std::vector<const Eigen::MatrixXd*>& traced) {
  const int C = static_cast<int>(traced.size());
  std::vector<util::ConvergenceDiagnostics> diagnostics(names.size());
  std::vector<MeanSpread> spreads(names.size());
  // One buffer serves every scalar in turn; each chain's vector is resized and overwritten before
  // it is judged.
  util::ChainDraws draws(static_cast<std::size_t>(C));
  for (std::size_t s = 0; s < names.size(); ++s) {
    for (int c = 0; c < C; ++c) {
      const auto row = traced[c]->row(static_cast<Eigen::Index>(s));
      draws[c].resize(static_cast<std::size_t>(row.size()));
      for (Eigen::Index t = 0; t < row.size(); ++t) draws[c][t] = row(t);
    }
    diagnostics[s] = util::Diagnose(draws);
    // Needs the diagnostics just computed, as the standard error comes from their bulk ESS and
    // status.
    spreads[s] = TracedSpread(draws, diagnostics[s]);
  }
  set.Write("diagnostics.tsv", [&](std::ostream& out) {
    out << "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\tmean\tsd\tmcse\n";
    for (std::size_t s = 0; s < names.size(); ++s) {
      const auto& d = diagnostics[s];
      out << Cell(names[s]) << '\t' << Number(d.rhatBulk, 4) << '\t' << Number(d.rhatTail, 4)
          << '\t' << Number(d.essBulk, 0) << '\t' << Number(d.essTail, 0) << '\t'
          << DiagnosticStatus(d, C) << '\t' << Number(spreads[s].mean, 6) << '\t'
          << Number(spreads[s].sd, 6) << '\t' << Number(spreads[s].mcse, 6) << '\n';
    }
  });
  return WarningLine(names, diagnostics, C);
}

// Works in three steps: find each loading's row in every chain, choose among the loadings whose
// counts are known in all chains, then rebuild each matrix with the chosen rows in one order.
std::vector<Eigen::Index> PoolIndicators(const std::vector<ChainIndicators>& chains) {
  if (chains.empty()) return {};
  // Each chain's row of every loading it gave one.
  std::map<Eigen::Index, std::vector<Eigen::Index>> rows;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const auto& loadings = *chains[c].loadings;
    // Indicator rows stand last, so a matrix of 10 rows with 3 loadings has its first indicator at
    // row 7.
    const Eigen::Index first =
        chains[c].traced->rows() - static_cast<Eigen::Index>(loadings.size());
    for (std::size_t r = 0; r < loadings.size(); ++r) {
      if (loadings[r] < 0) continue;
      auto& at = rows[loadings[r]];
      // Only the first chain to name a loading fills the entry with -1, meaning no row; later
      // calls leave the size and the rows already found alone.
      at.resize(chains.size(), -1);
      at[c] = first + static_cast<Eigen::Index>(r);
    }
  }
  std::vector<Eigen::Index> candidates;
  std::vector<double> inclusion;
  // Chain 0's column count stands for every chain, so all must have kept the same number of
  // thinned draws.
  const double draws = static_cast<double>(chains.size() * chains[0].traced->cols());
  for (const auto& [j, at] : rows) {
    double ones = 0;
    bool known = true;
    for (std::size_t c = 0; c < chains.size(); ++c) {
      if (at[c] >= 0) {
        ones += chains[c].traced->row(at[c]).sum();
        continue;
      }
      const Array2D<double>& counts = *chains[c].counts;
      const Eigen::Index K = counts.cols();
      // Without a row, the chain's indicators count as all 0 only if it never ran out of rows or
      // never included the loading. The index unpacks as i * K + l: with K = 4, j = 9 is row 2,
      // column 1.
      known = known && (chains[c].fullAt < 0 || counts(j / K, j % K) == 0);
    }
    if (!known) continue;
    candidates.push_back(j);
    inclusion.push_back(draws > 0 ? ones / draws : 0.0);
  }
  std::vector<Eigen::Index> chosen;
  // ChooseIndicators answers with positions in the inclusion list, which candidates turns back
  // into loading indices; the two vectors must therefore grow together.
  for (const std::size_t k : util::ChooseIndicators(inclusion)) chosen.push_back(candidates[k]);

  for (std::size_t c = 0; c < chains.size(); ++c) {
    Eigen::MatrixXd& traced = *chains[c].traced;
    const Eigen::Index fixed =
        traced.rows() - static_cast<Eigen::Index>(chains[c].loadings->size());
    // A separate matrix is filled because a chosen row may move to a place whose old content is
    // still to be copied.
    Eigen::MatrixXd laid(fixed + static_cast<Eigen::Index>(chosen.size()), traced.cols());
    laid.topRows(fixed) = traced.topRows(fixed);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const Eigen::Index at = rows[chosen[k]][c], to = fixed + static_cast<Eigen::Index>(k);
      if (at >= 0)
        laid.row(to) = traced.row(at);
      else
        laid.row(to).setZero();
    }
    traced = std::move(laid);
  }
  return chosen;
}

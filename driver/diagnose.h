// Whether a plain run mixed, of one chain or of several: diagnostics.tsv,
// the split R-hat and effective sample sizes of every traced scalar, and the
// one line on standard error that says when a summary cannot be trusted yet.
// A single chain is judged by its two halves, several by their halves
// together.
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

#include "util/arrays.h"
#include "util/atomicfile.h"
#include "util/diagnostics.h"

constexpr double kRhatLimit = 1.01;
constexpr double kEssPerChain = 100;

// The status column of diagnostics.tsv for a scalar's diagnostics of
// `chains` chains: "ok", "not converged" (R-hat above kRhatLimit), "low ess"
// (bulk ESS below kEssPerChain per chain), or why it could not be judged.
std::string DiagnosticStatus(const util::ConvergenceDiagnostics& d, int chains);

// Adds diagnostics.tsv to `set` from every chain's traced draws (one matrix
// per chain, as Kova::mTraced holds them: a row per scalar of `names`, a
// column per kept draw, the same shape in every chain). Returns the warning
// line for standard error when a scalar has not converged, mixes too slowly
// to trust its summary, or has too few draws to judge; else "".
std::string AddDiagnostics(FileSet& set, const std::vector<std::string>& names,
                           const std::vector<const Eigen::MatrixXd*>& traced);

// One chain's record for PoolIndicators: its traced draws with their
// inclusion indicator rows last (Kova::mTraced, mTracedLoadings,
// mTraceFullAt, the sampler having been started with a pooled trace), and
// the running count of its kept draws that include each loading (the mBz
// of its sums).
struct ChainIndicators {
  Eigen::MatrixXd* traced;
  const std::vector<Eigen::Index>* loadings;
  std::ptrdiff_t fullAt;
  const Array2D<double>* counts;
};

// Chooses the loadings whose inclusion indicators the diagnostics judge,
// by util::ChooseIndicators on their share of all chains' thinned draws,
// and lays every chain's record out alike: its other traced scalars, then
// one row per chosen loading (all 0 in a chain that never gave the loading
// a row). A loading a chain turned away for want of rows, and included
// after, has no exact record there and is not chosen. Returns the chosen
// loadings, as i * K + l.
std::vector<Eigen::Index> PoolIndicators(const std::vector<ChainIndicators>& chains);

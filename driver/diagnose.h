// Whether a plain run mixed, of one chain or of several: diagnostics.tsv,
// the split R-hat and effective sample sizes of every traced scalar, and the
// one line on standard error that says when a summary cannot be trusted yet.
// A single chain is judged by its two halves, several by their halves
// together.
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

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

// Convergence diagnostics of one scalar drawn by several chains: the
// rank-normalised split R-hat and the bulk and tail effective sample sizes of
// Vehtari, Gelman, Simpson, Carpenter and Buerkner (2021, Bayesian Analysis
// 16, 667-718), and the thinning that bounds the draws they are computed from.
//
// Every function takes the draws as given and never fails: an input it cannot
// judge (no chains, unequal lengths, too few or non-finite draws, no variation
// at all) gives an empty std::optional or a status naming why, never a NaN.
// The one non-finite value returned is an R-hat of +infinity, when each split
// chain is constant but they are not all equal: chains that have not moved at
// all, which must read as "not converged". An ESS counts the draws it is
// given: of thinned draws, it is theirs.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace util {

// The draws of one scalar, one vector per chain in sweep order.
using ChainDraws = std::vector<std::vector<double>>;

// Why a scalar's draws can or cannot be diagnosed.
enum class DrawsStatus {
  kUsable,
  kNoChains,        // not a single chain
  kUnequalLengths,  // the chains differ in length: nothing is truncated
  kTooFewDraws,     // fewer than 4 draws a chain: each split half needs two
                    // draws for a within-chain variance
  kNotFinite,       // a NaN or infinite draw
  kConstant,        // every draw of every chain equal: no scale to judge by
};

// kUsable, or the first of the other statuses that applies in the order
// listed.
DrawsStatus CheckDraws(const ChainDraws& chains);

// The diagnostics of one scalar. When `status` is not kUsable every value is
// empty. When it is, a value can still be empty where its own definition has
// nothing to measure: the tail R-hat when the folded draws are all equal (a
// scalar at two values symmetric about their median), the tail ESS when both
// quantile indicators are constant (about 95% or more of the draws tied at
// their largest value).
struct ConvergenceDiagnostics {
  DrawsStatus status = DrawsStatus::kNoChains;
  std::optional<double> rhat;      // the larger of rhatBulk and rhatTail
  std::optional<double> rhatBulk;  // split R-hat of the rank-normalised draws
  std::optional<double> rhatTail;  // the same of the draws folded at the median
                                   // of every draw (none left out by the split)
  std::optional<double> essBulk;   // ESS of the rank-normalised split chains
  std::optional<double> essTail;   // smaller ESS of the 5% and 95% quantiles
};

// All of the above for one scalar. A single chain is diagnosed by comparing
// its two halves: a trend or a slow drift within it shows as two halves that
// disagree.
ConvergenceDiagnostics Diagnose(const ChainDraws& chains);

// --- The steps, each as the paper defines it ---------------------------------

// Each chain's first and second halves as two chains, so that a trend within
// a chain shows as disagreement between chains. With an odd length the middle
// draw belongs to neither half.
ChainDraws SplitChains(const ChainDraws& chains);

// Every draw replaced by Phi^-1((r - 3/8) / (S + 1/4)), r its rank among all
// S draws of all chains; tied draws share the average of their ranks, so
// equal draws stay equal. Makes R-hat and ESS defined, and comparable, for
// any distribution, heavy tails included. Empty when a draw is not finite.
ChainDraws RankNormalise(const ChainDraws& chains);

// |draw - median of all draws|: turns a difference in spread between chains
// into a difference in location, which R-hat sees. Empty when a draw is not
// finite.
ChainDraws Fold(const ChainDraws& chains);

// R-hat of the chains as given (no splitting): sqrt(var+ / W), with W the
// mean within-chain variance and var+ = (n - 1)/n W + B/n. Empty unless there
// are at least two chains of equal length n >= 2, all finite and not all
// equal (and not so far apart, or so close, that var+ over- or underflows,
// which rank-normalised draws never are); +infinity when every chain is
// constant.
std::optional<double> Rhat(const ChainDraws& chains);

// Effective sample size of the chains as given (no splitting), S / tau with
// S the number of draws. tau = -1 + 2 sum_k P_k over the pairs
// P_k = rho_2k + rho_2k+1 of the combined autocorrelation
// rho_t = 1 - (W - mean over chains of the lag-t autocovariance) / var+,
// truncated before the first P_k that is not positive and made
// non-increasing (Geyer's initial monotone sequence). tau is kept at or
// above 1/log10(S), so antithetic chains report at most S log10(S).
// Autocovariances are direct sums, computed lag by lag only until the
// truncation: O(S x last lag), at worst O(S n) for chains that disagree,
// whose autocorrelation never falls to zero. Measured, an FFT of every chain
// costs as much as 400 to 1,000 direct lags, more than the 500 lags a split
// chain of 1,000 thinned draws has, so it would buy nothing here.
// Same conditions for an empty result as Rhat.
std::optional<double> EffectiveSampleSize(const ChainDraws& chains);

// ESS of the indicator draw <= q over the split chains, q the prob-quantile
// (linear interpolation between order statistics) of every draw, the middle
// draw of a chain of odd length included.
// Empty for draws that CheckDraws rejects, prob outside (0, 1), or an
// indicator that is constant.
std::optional<double> QuantileEss(const ChainDraws& chains, double prob);

// --- Inclusion indicators ---------------------------------------------------

// The loadings whose 0/1 inclusion draws are diagnosed beside the other
// traced scalars: those included in more than kIndicatorFloor of the draws,
// at most kIndicatorsDiagnosed of them.
constexpr double kIndicatorFloor = 0.2;
constexpr std::size_t kIndicatorsDiagnosed = 200;

// The positions in `inclusion` (each candidate's share of draws that
// include it) of the candidates to diagnose: above kIndicatorFloor, largest
// first, the earlier position first among equals, at most
// kIndicatorsDiagnosed.
std::vector<std::size_t> ChooseIndicators(const std::vector<double>& inclusion);

// --- Thinning -----------------------------------------------------------------

// The number of draws a chain keeps for the diagnostics.
constexpr std::ptrdiff_t kDiagnosticDraws = 1000;

// The stride that keeps at most maxKeep of n draws, ceil(n / maxKeep): one
// stride for the whole chain, so that the kept draws are evenly spaced and
// their autocorrelation at lag t is that of the chain at lag t x stride.
// A maxKeep below 1 counts as 1.
std::ptrdiff_t ThinningStride(std::ptrdiff_t n, std::ptrdiff_t maxKeep = kDiagnosticDraws);

// The draws whose index is a multiple of ThinningStride(draws.size(),
// maxKeep), starting at the first. A run that knows how many draws it will
// keep can thin as it goes with the same rule; chains of equal length thin to
// equal lengths.
std::vector<double> Thin(const std::vector<double>& draws,
                         std::ptrdiff_t maxKeep = kDiagnosticDraws);

}  // namespace util

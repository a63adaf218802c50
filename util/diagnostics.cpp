#include "util/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "util/stat.h"

namespace util {

namespace {

bool AllFinite(const ChainDraws& chains) {
  for (const auto& chain : chains)
    for (const double x : chain)
      if (!std::isfinite(x)) return false;
  return true;
}

bool AllEqual(const ChainDraws& chains) {
  const double first = chains.front().front();
  for (const auto& chain : chains)
    for (const double x : chain)
      if (x != first) return false;
  return true;
}

// What Rhat and EffectiveSampleSize need: two or more chains of one length
// n >= 2 (a variance within each and between them), finite, not all equal.
bool Measurable(const ChainDraws& chains) {
  if (chains.size() < 2) return false;
  const std::size_t n = chains.front().size();
  if (n < 2) return false;
  for (const auto& chain : chains)
    if (chain.size() != n) return false;
  return AllFinite(chains) && !AllEqual(chains);
}

// All draws of all chains in one increasing list.
std::vector<double> Pooled(const ChainDraws& chains) {
  std::vector<double> all;
  for (const auto& chain : chains) all.insert(all.end(), chain.begin(), chain.end());
  std::sort(all.begin(), all.end());
  return all;
}

double Median(const std::vector<double>& sorted) {
  const std::size_t S = sorted.size();
  // Halves added rather than the sum halved, which could overflow.
  return S % 2 == 1 ? sorted[S / 2] : 0.5 * sorted[S / 2 - 1] + 0.5 * sorted[S / 2];
}

ChainDraws FoldAt(const ChainDraws& chains, double median) {
  ChainDraws folded = chains;
  for (auto& chain : folded)
    for (double& x : chain) x = std::fabs(x - median);
  return folded;
}

// RankNormalise for finite draws.
ChainDraws NormalScores(const ChainDraws& chains) {
  struct Draw {
    double value;
    std::size_t chain, index;
  };
  std::vector<Draw> all;
  for (std::size_t c = 0; c < chains.size(); ++c)
    for (std::size_t i = 0; i < chains[c].size(); ++i) all.push_back({chains[c][i], c, i});
  std::sort(all.begin(), all.end(),
            [](const Draw& a, const Draw& b) { return a.value < b.value; });
  ChainDraws z = chains;
  const double S = static_cast<double>(all.size());
  for (std::size_t first = 0; first < all.size();) {
    std::size_t last = first;
    while (last + 1 < all.size() && all[last + 1].value == all[first].value) ++last;
    // 1-based ranks first + 1 .. last + 1 share their average.
    const double r = 0.5 * static_cast<double>(first + last) + 1;
    const double score = norminv_refined((r - 0.375) / (S + 0.25));
    for (std::size_t k = first; k <= last; ++k) z[all[k].chain][all[k].index] = score;
    first = last + 1;
  }
  return z;
}

// The prob-quantile of sorted draws, interpolated linearly between order
// statistics at position (S - 1) prob.
double Quantile(const std::vector<double>& sorted, double prob) {
  const double h = static_cast<double>(sorted.size() - 1) * prob;
  const std::size_t lo = static_cast<std::size_t>(std::floor(h));
  if (lo + 1 >= sorted.size()) return sorted.back();
  // A weighted mean of the two neighbours: their difference could overflow.
  const double w = h - static_cast<double>(lo);
  return (1 - w) * sorted[lo] + w * sorted[lo + 1];
}

// The moments both R-hat and ESS are built from.
struct Moments {
  ChainDraws centred;  // each chain minus its own mean
  double W = 0;        // mean within-chain variance
  double varPlus = 0;  // (n - 1)/n W + B/n: the pooled variance estimate
};

Moments ChainMoments(const ChainDraws& chains) {
  const std::size_t M = chains.size();
  const std::size_t n = chains.front().size();
  Moments m;
  m.centred.resize(M);
  std::vector<double> means(M);
  for (std::size_t c = 0; c < M; ++c) {
    const std::vector<double>& x = chains[c];
    // The mean as an offset from the first draw: a constant chain then has
    // exactly its value as mean and exactly zero centred draws, so a stuck
    // chain shows a within variance of 0 rather than rounding noise.
    double offset = 0;
    for (const double xi : x) offset += xi - x.front();
    means[c] = x.front() + offset / static_cast<double>(n);
    m.centred[c].resize(n);
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) {
      m.centred[c][i] = x[i] - means[c];
      ss += m.centred[c][i] * m.centred[c][i];
    }
    m.W += ss / static_cast<double>(n - 1);
  }
  m.W /= static_cast<double>(M);
  const double grand = std::accumulate(means.begin(), means.end(), 0.0) / static_cast<double>(M);
  double between = 0;  // B / n
  for (const double mean : means) between += (mean - grand) * (mean - grand);
  between /= static_cast<double>(M - 1);
  m.varPlus = static_cast<double>(n - 1) / static_cast<double>(n) * m.W + between;
  return m;
}

// Mean over chains of s_m^2 rho_t,m, the lag-t autocovariance
// sum_i c_i c_i+t / (n - 1); at lag 0 it is W.
double MeanAutocovariance(const ChainDraws& centred, std::size_t t) {
  const std::size_t n = centred.front().size();
  double sum = 0;
  for (const auto& c : centred)
    for (std::size_t i = 0; i + t < n; ++i) sum += c[i] * c[i + t];
  return sum / (static_cast<double>(n - 1) * static_cast<double>(centred.size()));
}

// `sorted`: every draw of the unsplit chains, so that the quantile counts the
// middle draw an odd chain's split leaves out, as the indicator's definition
// asks.
std::optional<double> SplitQuantileEss(const ChainDraws& split, const std::vector<double>& sorted,
                                       double prob) {
  const double q = Quantile(sorted, prob);
  ChainDraws indicator(split.size());
  for (std::size_t c = 0; c < split.size(); ++c)
    for (const double x : split[c]) indicator[c].push_back(x <= q ? 1.0 : 0.0);
  return EffectiveSampleSize(indicator);
}

std::optional<double> Smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<double> Larger(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

DrawsStatus CheckDraws(const ChainDraws& chains) {
  if (chains.empty()) return DrawsStatus::kNoChains;
  const std::size_t n = chains.front().size();
  for (const auto& chain : chains)
    if (chain.size() != n) return DrawsStatus::kUnequalLengths;
  if (n < 4) return DrawsStatus::kTooFewDraws;
  for (const auto& chain : chains)
    for (const double x : chain)
      if (!std::isfinite(x)) return DrawsStatus::kNotFinite;
  if (AllEqual(chains)) return DrawsStatus::kConstant;
  return DrawsStatus::kUsable;
}

ConvergenceDiagnostics Diagnose(const ChainDraws& chains) {
  ConvergenceDiagnostics d;
  d.status = CheckDraws(chains);
  if (d.status != DrawsStatus::kUsable) return d;
  const ChainDraws split = SplitChains(chains);
  // The median and the quantiles are those of every draw: the split leaves
  // out the middle draw of a chain of odd length, which still belongs to the
  // posterior they describe.
  const std::vector<double> all = Pooled(chains);
  const ChainDraws z = NormalScores(split);
  d.rhatBulk = Rhat(z);
  d.essBulk = EffectiveSampleSize(z);
  d.rhatTail = Rhat(NormalScores(FoldAt(split, Median(all))));
  d.rhat = Larger(d.rhatBulk, d.rhatTail);
  d.essTail = Smaller(SplitQuantileEss(split, all, 0.05), SplitQuantileEss(split, all, 0.95));
  return d;
}

ChainDraws SplitChains(const ChainDraws& chains) {
  ChainDraws split;
  split.reserve(2 * chains.size());
  for (const auto& chain : chains) {
    const std::size_t half = chain.size() / 2;
    split.emplace_back(chain.begin(), chain.begin() + half);
    split.emplace_back(chain.end() - half, chain.end());
  }
  return split;
}

ChainDraws RankNormalise(const ChainDraws& chains) {
  // A NaN has no rank (and would break the sort's ordering).
  if (!AllFinite(chains)) return {};
  return NormalScores(chains);
}

ChainDraws Fold(const ChainDraws& chains) {
  // An infinite median would fold infinite draws to NaN.
  if (!AllFinite(chains)) return {};
  const std::vector<double> sorted = Pooled(chains);
  if (sorted.empty()) return chains;
  return FoldAt(chains, Median(sorted));
}

std::optional<double> Rhat(const ChainDraws& chains) {
  if (!Measurable(chains)) return std::nullopt;
  const Moments m = ChainMoments(chains);
  // Draws so far apart, or so close together, that their squares over- or
  // underflow.
  if (!std::isfinite(m.varPlus) || !(m.varPlus > 0)) return std::nullopt;
  // Every chain constant, yet not all at one value.
  if (m.W == 0) return std::numeric_limits<double>::infinity();
  return std::sqrt(m.varPlus / m.W);
}

std::optional<double> EffectiveSampleSize(const ChainDraws& chains) {
  if (!Measurable(chains)) return std::nullopt;
  const Moments m = ChainMoments(chains);
  if (!std::isfinite(m.varPlus) || !(m.varPlus > 0)) return std::nullopt;
  const std::size_t n = chains.front().size();
  const double S = static_cast<double>(chains.size() * n);
  const auto rho = [&](std::size_t t) {
    return 1 - (m.W - MeanAutocovariance(m.centred, t)) / m.varPlus;
  };
  double previous = 1 + rho(1);  // P_0, rho_0 being 1
  double sum = previous;
  for (std::size_t t = 2; t + 1 < n; t += 2) {
    const double P = rho(t) + rho(t + 1);
    if (!(P > 0)) break;
    previous = std::min(previous, P);
    sum += previous;
  }
  const double tau = std::max(-1 + 2 * sum, 1 / std::log10(S));
  return S / tau;
}

std::optional<double> QuantileEss(const ChainDraws& chains, double prob) {
  if (CheckDraws(chains) != DrawsStatus::kUsable || !(prob > 0 && prob < 1)) return std::nullopt;
  return SplitQuantileEss(SplitChains(chains), Pooled(chains), prob);
}

std::vector<std::size_t> ChooseIndicators(const std::vector<double>& inclusion) {
  std::vector<std::size_t> chosen;
  for (std::size_t k = 0; k < inclusion.size(); ++k)
    if (inclusion[k] > kIndicatorFloor) chosen.push_back(k);
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t a, std::size_t b) { return inclusion[a] > inclusion[b]; });
  if (chosen.size() > kIndicatorsDiagnosed) chosen.resize(kIndicatorsDiagnosed);
  return chosen;
}

std::ptrdiff_t ThinningStride(std::ptrdiff_t n, std::ptrdiff_t maxKeep) {
  maxKeep = std::max<std::ptrdiff_t>(maxKeep, 1);
  if (n <= maxKeep) return 1;
  return (n + maxKeep - 1) / maxKeep;
}

std::vector<double> Thin(const std::vector<double>& draws, std::ptrdiff_t maxKeep) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(draws.size());
  const std::ptrdiff_t stride = ThinningStride(n, maxKeep);
  std::vector<double> kept;
  kept.reserve(static_cast<std::size_t>((n + stride - 1) / stride));
  for (std::ptrdiff_t i = 0; i < n; i += stride) kept.push_back(draws[static_cast<std::size_t>(i)]);
  return kept;
}

}  // namespace util

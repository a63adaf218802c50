// Shared by the prediction tests: the result tables read by row and column,
// new data written from a simulation, and the exact predictive of a held-out
// observation given each draw of a fit's history files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulate.h"
#include "tests/tempdir.h"

namespace predict_testing {

// A table as a map from (first column, column name) to its cell.
using Table = std::map<std::pair<std::string, std::string>, std::string>;

// Reads a tab-separated table; the key of a row is its first cell, or
// (for responses.tsv) "response/observation".
inline Table ReadTable(const std::string& file, bool responses) {
  std::istringstream in(ReadFile(file));
  std::string line;
  std::vector<std::string> header;
  Table t;
  auto split = [](const std::string& s) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream row(s);
    while (std::getline(row, cell, '\t')) cells.push_back(cell);
    if (!s.empty() && s.back() == '\t') cells.push_back("");
    return cells;
  };
  std::getline(in, line);
  header = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = split(line);
    const std::string key = responses ? cells[0] + "/" + cells[1] : cells[0];
    for (std::size_t c = 0; c < cells.size() && c < header.size(); ++c)
      t[{key, header[c]}] = cells[c];
  }
  return t;
}

inline double Number(const Table& t, const std::string& row, const std::string& column) {
  const auto found = t.find({row, column});
  EXPECT_TRUE(found != t.end()) << row << " " << column;
  return found == t.end() ? NAN : std::stod(found->second);
}

// The new-data table of observations `columns` of the simulated data: its
// X variables in a shuffled order, a variable the fit does not know, and the
// response rows given (predict ignores them).
inline std::string NewData(const SimulatedData& d, const SimulationSettings& s,
                           const std::vector<Eigen::Index>& columns) {
  std::ostringstream out;
  out << std::setprecision(17) << "variable";
  for (const Eigen::Index j : columns) out << "\to" << j + 1;
  out << '\n';
  const Eigen::Index q = s.ResponseCount();
  std::vector<Eigen::Index> rows(static_cast<std::size_t>(d.mData.rows()));
  std::iota(rows.begin(), rows.end(), 0);
  std::reverse(rows.begin(), rows.end());
  std::rotate(rows.begin(), rows.begin() + 7, rows.end());
  for (const Eigen::Index r : rows) {
    out << (r < q ? "y" + std::to_string(r + 1) : "x" + std::to_string(r - q + 1));
    for (const Eigen::Index j : columns) out << '\t' << d.mData(r, j);
    out << '\n';
  }
  out << "unused";
  for (std::size_t k = 0; k < columns.size(); ++k) out << "\t1";
  out << '\n';
  return out.str();
}

// A fit small enough to run in seconds: one binary and one continuous
// response, two latent factors.
inline SimulationSettings SmallFit() {
  SimulationSettings s;
  s.mnObservations = 60;
  s.mnX = 30;
  s.mnFactors = 2;
  s.mnBinary = 1;
  s.mnContinuous = 1;
  s.mBurnin = 300;
  s.mnSamples = 1000;
  s.mSeed = 11;
  s.mbSeedGiven = true;
  return s;
}

inline std::vector<Eigen::Index> HeldOut(const SimulatedData& d) {
  std::vector<Eigen::Index> heldOut;
  for (Eigen::Index j = 0; j < d.mWeights.size(); ++j)
    if (d.mWeights(j) == 0) heldOut.push_back(j);
  return heldOut;
}

// The non-design factors' names in the tables, in their order.
inline std::vector<std::string> FactorNames(const SimulationSettings& s) {
  std::vector<std::string> names;
  for (int r = 1; r <= s.ResponseCount(); ++r) names.push_back("factor_y" + std::to_string(r));
  for (int t = 1; t <= s.mnFactors; ++t) names.push_back("latent" + std::to_string(t));
  return names;
}

// The kept draws of a fit's history files (the working directory's), with
// one design column, the intercept.
struct History {
  std::vector<std::vector<double>> A, psi, F, alpha;
  Eigen::Index N = 0, m = 0, K = 0, n = 0;
  History() {
    A = NumberRows("mA_Hist.txt");
    psi = NumberRows("mPsi_Hist.txt");
    F = NumberRows("mF_Hist.txt");
    alpha = NumberRows("mAlpha_Hist.txt");
    N = static_cast<Eigen::Index>(psi.size());
    m = N > 0 ? static_cast<Eigen::Index>(psi[0].size()) : 0;
    K = A.empty() ? 0 : static_cast<Eigen::Index>(A[0].size());
    n = F.empty() ? 0 : static_cast<Eigen::Index>(F[0].size());
  }
  bool Complete() const {
    return N > 0 && static_cast<Eigen::Index>(A.size()) == N * m &&
           static_cast<Eigen::Index>(F.size()) == N * K && static_cast<Eigen::Index>(alpha.size()) == N;
  }
  // Row i of draw t's loadings, the intercept first.
  const std::vector<double>& Loadings(Eigen::Index t, Eigen::Index i) const {
    return A[static_cast<std::size_t>(t * m + i)];
  }
};

// Per draw, a quantity's mean, variance and fourth central moment under the
// held-out observation's predictive given that draw, and its reach: a bound
// on the distance of a draw from that mean, broken with a probability too
// small to count (kNegligibleWeight, kNormalReach).
struct PerDraw {
  Eigen::VectorXd mean, var, fourth, reach;
  explicit PerDraw(Eigen::Index N = 0) : mean(N), var(N), fourth(N), reach(N) {}
};

// The reach leaves out, per draw, the components of least weight whose
// weights add up to at most this, and a normal component's values beyond
// this many sd (two-sided 2.6e-12): over 1,000 draws, a draw outside the
// reach has a probability under 1e-8.
constexpr double kNegligibleWeight = 1e-12;
constexpr double kNormalReach = 7;

// The exact predictive of held-out observation j given each draw: its
// factors from the base prior times the likelihood of its X values alone
// (its responses unknown), with P = P0 + A_x' Psi_x^-1 A_x and
// b = A_x' Psi_x^-1 (x - a_x0) over the X rows, P0 the base's precision
// (I; g A' Psi^-1 A over every row under the g-prior); under the mixture,
// a new atom drawn so, weighted by alpha |P0|^1/2 |P|^-1/2 exp(b'P^-1 b / 2),
// or the atom of a group of kept observations (the kept columns of the
// draw's factors that are equal), weighted by its size times
// exp(b' lambda - lambda' Q lambda / 2). Per draw: each factor, and each
// response's latent value z_r = a_r0 + a_r' f + e_r (its linear predictor's
// variance plus psi_r), and its linear predictor.
// Under the mixture, per draw: the probability of the new atom and of the
// most probable component, and whether the fit's own draw of j (its column
// of the history's factors) took them.
struct Predictive {
  std::vector<PerDraw> factors, latent, linear;
  Eigen::VectorXd newAtom, mostProbable, tookNewAtom, tookMostProbable;
};

inline Predictive ExactPredictive(const History& h, const SimulatedData& d, Eigen::Index j,
                                  Eigen::Index q, bool gPrior, double g, bool mixture) {
  const Eigen::Index N = h.N, m = h.m, K = h.K, Kp = K - 1;
  Predictive out;
  out.factors.assign(static_cast<std::size_t>(Kp), PerDraw(N));
  out.latent.assign(static_cast<std::size_t>(q), PerDraw(N));
  out.linear.assign(static_cast<std::size_t>(q), PerDraw(N));
  out.newAtom.setZero(N);
  out.mostProbable.setZero(N);
  out.tookNewAtom.setZero(N);
  out.tookMostProbable.setZero(N);
  for (Eigen::Index t = 0; t < N; ++t) {
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(Kp, Kp), Qall = Q;
    Eigen::VectorXd b = Eigen::VectorXd::Zero(Kp);
    for (Eigen::Index i = 0; i < m; ++i) {
      const auto& row = h.Loadings(t, i);
      const Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(row.data() + 1, Kp);
      const double w = 1 / h.psi[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
      Qall += w * a * a.transpose();
      if (i < q) continue;
      Q += w * a * a.transpose();
      b += w * a * (d.mData(i, j) - row[0]);
    }
    const Eigen::MatrixXd P0 = gPrior ? Eigen::MatrixXd(g * Qall) : Eigen::MatrixXd::Identity(Kp, Kp);
    const Eigen::LLT<Eigen::MatrixXd> chol(P0 + Q), base(P0);
    const Eigen::MatrixXd V = chol.solve(Eigen::MatrixXd::Identity(Kp, Kp));
    const Eigen::VectorXd mu = chol.solve(b);
    // Components: the new atom first, then the kept groups' atoms.
    std::vector<Eigen::VectorXd> atoms;
    std::vector<double> logWeight = {0.0};
    if (mixture) {
      auto logDet = [](const Eigen::LLT<Eigen::MatrixXd>& l) {
        return 2 * l.matrixLLT().diagonal().array().log().sum();
      };
      std::vector<double> sizes;
      for (Eigen::Index o = 0; o < h.n; ++o) {
        if (d.mWeights(o) == 0) continue;
        Eigen::VectorXd f(Kp);
        for (Eigen::Index k = 0; k < Kp; ++k)
          f(k) = h.F[static_cast<std::size_t>(t * K + 1 + k)][static_cast<std::size_t>(o)];
        std::size_t at = 0;
        while (at < atoms.size() && atoms[at] != f) ++at;
        if (at == atoms.size()) {
          atoms.push_back(f);
          sizes.push_back(0);
        }
        ++sizes[at];
      }
      const double alpha = h.alpha[static_cast<std::size_t>(t)][0];
      logWeight[0] = std::log(alpha) + 0.5 * (logDet(base) - logDet(chol)) + 0.5 * b.dot(mu);
      for (std::size_t a = 0; a < atoms.size(); ++a)
        logWeight.push_back(std::log(sizes[a]) + b.dot(atoms[a]) -
                            0.5 * atoms[a].dot(Q * atoms[a]));
    }
    const double top = *std::max_element(logWeight.begin(), logWeight.end());
    std::vector<double> w;
    double total = 0;
    for (const double lw : logWeight) total += w.emplace_back(std::exp(lw - top));
    for (double& x : w) x /= total;
    if (mixture) {
      Eigen::VectorXd f(Kp);
      for (Eigen::Index k = 0; k < Kp; ++k)
        f(k) = h.F[static_cast<std::size_t>(t * K + 1 + k)][static_cast<std::size_t>(j)];
      const std::size_t took = static_cast<std::size_t>(
          std::find(atoms.begin(), atoms.end(), f) - atoms.begin() + 1) % (atoms.size() + 1);
      const std::size_t best =
          static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
      out.newAtom(t) = w[0];
      out.mostProbable(t) = w[best];
      out.tookNewAtom(t) = took == 0;
      out.tookMostProbable(t) = took == best;
    }
    // The components that the reach leaves out: the lightest, up to
    // kNegligibleWeight in all.
    std::vector<std::size_t> byWeight(w.size());
    std::iota(byWeight.begin(), byWeight.end(), 0);
    std::sort(byWeight.begin(), byWeight.end(),
              [&](std::size_t a, std::size_t b) { return w[a] < w[b]; });
    std::vector<bool> counted(w.size(), true);
    double left = 0;
    for (const std::size_t c : byWeight) {
      if (left + w[c] > kNegligibleWeight) break;
      left += w[c];
      counted[c] = false;
    }
    // Mixture moments: a component's mean, and its variance (the new atom's
    // normal, none for a point mass); about the mixture's mean M, a normal
    // component's fourth central moment is d^4 + 6 d^2 v + 3 v^2, d = its
    // mean less M.
    auto moments = [&](auto meanOf, auto varOf, PerDraw& into) {
      double M = 0;
      for (std::size_t c = 0; c < w.size(); ++c) M += w[c] * meanOf(c);
      double second = 0, fourth = 0, reach = 0;
      for (std::size_t c = 0; c < w.size(); ++c) {
        const double dc = meanOf(c) - M, vc = c == 0 ? varOf() : 0.0;
        second += w[c] * (vc + dc * dc);
        fourth += w[c] * (dc * dc * dc * dc + 6 * dc * dc * vc + 3 * vc * vc);
        if (counted[c]) reach = std::max(reach, std::abs(dc) + kNormalReach * std::sqrt(vc));
      }
      into.mean(t) = M;
      into.var(t) = second;
      into.fourth(t) = fourth;
      into.reach(t) = reach;
    };
    auto component = [&](std::size_t c) -> const Eigen::VectorXd& { return c == 0 ? mu : atoms[c - 1]; };
    for (Eigen::Index k = 0; k < Kp; ++k)
      moments([&](std::size_t c) { return component(c)(k); }, [&] { return V(k, k); },
              out.factors[static_cast<std::size_t>(k)]);
    for (Eigen::Index r = 0; r < q; ++r) {
      const auto& row = h.Loadings(t, r);
      const Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(row.data() + 1, Kp);
      PerDraw& eta = out.linear[static_cast<std::size_t>(r)];
      moments([&](std::size_t c) { return row[0] + a.dot(component(c)); },
              [&] { return a.dot(V * a); }, eta);
      // z adds its independent N(0, psi_r) noise.
      const double psi = h.psi[static_cast<std::size_t>(t)][static_cast<std::size_t>(r)];
      PerDraw& z = out.latent[static_cast<std::size_t>(r)];
      z.mean(t) = eta.mean(t);
      z.var(t) = eta.var(t) + psi;
      z.fourth(t) = eta.fourth(t) + 6 * eta.var(t) * psi + 3 * psi * psi;
      z.reach(t) = eta.reach(t) + kNormalReach * std::sqrt(psi);
    }
  }
  return out;
}

// Bennett's inequality: for independent terms each within `reach` of its
// mean, their variances adding up to `variance`, the sum strays from its
// mean by s or more with probability at most 2 exp(-(variance / reach^2)
// h(reach s / variance)), h(u) = (1 + u) log(1 + u) - u. Returns the s that
// makes this `alpha`. Unlike a bound from the normal, it holds when a few
// rare, far draws make most of the variance: a component of the mixture
// that a draw takes with probability p moves the mean of N draws by its
// distance over N, about 1 / sqrt(N p) of the normal's standard errors, so
// one such draw passes any fixed number of them once p is small enough.
inline double BennettDeviation(double variance, double reach, double alpha) {
  if (!(variance > 0) || !(reach > 0)) return 0;
  const double target = std::log(2 / alpha) * reach * reach / variance;
  auto h = [](double u) { return (1 + u) * std::log1p(u) - u; };
  double lo = 0, hi = 1;
  while (h(hi) < target) hi *= 2;
  for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (h(mid) < target ? lo : hi) = mid;
  }
  return variance * hi / reach;
}

// Each check's false-alarm probability. The mixture test makes 3 cases x
// 15 held-out observations x 2 tables x 7 quantities x 2 checks = 1,260 of
// them: at most 1.3e-3 of its runs fail on a correct program (Bonferroni).
constexpr double kCheckFalseAlarm = 1e-6;

// A table's mean and sd of a quantity x over N draws, x_t drawn given draw
// t of the fit from the predictive whose moments p gives. Given the fit's
// draws the errors e_t = x_t - mean_t are independent with mean 0 (a
// held-out observation's draw informs no later draw), so however
// correlated the fit's draws are, the draws' own count is their effective
// one. The table's mean is within BennettDeviation(sum var_t, max reach_t)
// / N of M, the mean of the mean_t. The table's variance, sum (x_t - mean
// x)^2 / (N - 1), has expectation W + N B / (N - 1), W the mean var_t and
// B the variance (over N) of the mean_t: B alone can be most of it (an
// observation that takes one atom), so its 1/(N - 1) is no rounding here.
// Its error is that of sum (x_t - M)^2, whose terms, d_t = mean_t - M, are
// within (reach_t + |d_t|)^2 + var_t + d_t^2 of their means and have
// variances at most 2 (fourth_t - var_t^2) + 8 d_t^2 var_t, less N (mean x
// - M)^2 - W, which the mean's bound holds; over N - 1. Both tables and the
// history files print six significant digits: 1e-5 of the values' size is
// left for that.
inline void ExpectFromPredictive(double got, double gotSd, const PerDraw& p,
                                 const std::string& what) {
  const double n = static_cast<double>(p.mean.size());
  const double M = p.mean.mean(), W = p.var.mean();
  const Eigen::ArrayXd d = p.mean.array() - M;
  const double B = d.square().mean();
  const double printed = 1e-5 * (std::abs(M) + std::sqrt(W + B));
  const double meanDeviation = BennettDeviation(p.var.sum(), p.reach.maxCoeff(), kCheckFalseAlarm);
  EXPECT_NEAR(got, M, meanDeviation / n + printed) << what;
  const Eigen::ArrayXd v = p.var.array();
  const double squareReach = ((p.reach.array() + d.abs()).square() + v + d.square()).maxCoeff();
  const double squareVariance =
      (2 * (p.fourth.array() - v.square()) + 8 * d.square() * v).sum();
  const double varianceDeviation =
      (BennettDeviation(squareVariance, squareReach, kCheckFalseAlarm) +
       std::max(W, meanDeviation * meanDeviation / n)) /
      (n - 1);
  const double expected = W + n * B / (n - 1);
  EXPECT_NEAR(gotSd * gotSd, expected, varianceDeviation + 2 * printed * std::sqrt(expected))
      << what << ": sd " << gotSd << " against the exact " << std::sqrt(expected);
}

}  // namespace predict_testing

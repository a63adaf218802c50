// The diagnostics table and warning line of a plain run, from traced draws
// made to order: a single chain is judged by its two halves as several
// chains are by theirs, and the bulk ESS wanted is 100 per chain.
#include "driver/diagnose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tempdir.h"
#include "util/random.h"

namespace {

// n draws whose two halves are the same sequence: they agree exactly, and
// `shift` moves the second half away from the first.
std::vector<double> Halves(int n, double shift) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = (i % (n / 2)) * 7 % 13 + (i >= n / 2 ? shift : 0);
  return x;
}

// One chain's trace: a row per scalar, a column per kept draw.
Eigen::MatrixXd Trace(const std::vector<std::vector<double>>& scalars) {
  Eigen::MatrixXd t(scalars.size(), scalars.front().size());
  for (std::size_t s = 0; s < scalars.size(); ++s)
    for (std::size_t i = 0; i < scalars[s].size(); ++i) t(s, i) = scalars[s][i];
  return t;
}

// The status column of diagnostics.tsv, row by row.
std::vector<std::string> Statuses(const std::string& table) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> statuses;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    std::string cell;
    for (int c = 0; c <= 5; ++c) std::getline(cells, cell, '\t');
    statuses.push_back(cell);
  }
  return statuses;
}

}  // namespace

TEST(Diagnose, OneChainIsJudgedByItsHalvesAndTheWarningSaysWhich) {
  Normal normal;
  std::vector<double> independent(2000);
  for (double& x : independent) x = normal.Next();
  const std::vector<double> constant(40, 1.0), longConstant(independent.size(), 1.0);
  struct Case {
    const char* name;
    std::vector<Eigen::MatrixXd> chains;  // scalars x and y
    std::vector<std::string> statuses;
    std::string start, end;  // of the warning line; both empty: none
  };
  const std::vector<Case> cases = {
      {"one chain whose second half has drifted from its first",
       {Trace({Halves(40, 0), Halves(40, 20)})},
       {"low ess", "not converged"},
       "Warning: the chain has not converged: largest R-hat ",
       " (y), smallest bulk ESS "},
      {"one chain of agreeing halves, too short for a bulk ESS of 100",
       {Trace({Halves(40, 0), constant})},
       {"low ess", "constant"},
       "Warning: the chain has not converged: largest R-hat ",
       " (x); wanted R-hat <= 1.01 and bulk ESS >= 100; see diagnostics.tsv"},
      {"one long chain of independent draws", {Trace({independent, longConstant})}, {"ok", "constant"},
       "", ""},
      {"two chains whose second halves have drifted",
       {Trace({Halves(40, 0), Halves(40, 20)}), Trace({Halves(40, 0), Halves(40, 20)})},
       {"low ess", "not converged"},
       "Warning: the chains have not converged: largest R-hat ",
       " (y); wanted R-hat <= 1.01 and bulk ESS >= 100 per chain; see diagnostics.tsv"},
      {"one chain of three draws",
       {Trace({{1, 2, 3}, {1, 1, 1}})},
       {"too few draws", "too few draws"},
       "Warning: too few kept draws to judge whether the chain has converged (at least 4 are "
       "needed); see diagnostics.tsv",
       ""},
      {"two chains of three draws",
       {Trace({{1, 2, 3}, {1, 1, 1}}), Trace({{3, 2, 1}, {1, 1, 1}})},
       {"too few draws", "too few draws"},
       "Warning: too few kept draws per chain to judge whether the chains have converged (at "
       "least 4 are needed); see diagnostics.tsv",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<const Eigen::MatrixXd*> traced;
    for (const Eigen::MatrixXd& t : c.chains) traced.push_back(&t);
    FileSet set;
    const std::string warning = AddDiagnostics(set, {"x", "y"}, traced);
    set.Commit();
    EXPECT_EQ(Statuses(ReadFile("diagnostics.tsv")), c.statuses);
    if (c.start.empty()) {
      EXPECT_EQ(warning, "");
      continue;
    }
    EXPECT_EQ(warning.rfind(c.start, 0), 0u) << warning;
    if (!c.end.empty()) {
      EXPECT_NE(warning.find(c.end), std::string::npos) << warning;
    }
    EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
  }
}

// The bulk ESS a scalar needs grows with the chains that share it; R-hat's
// limit does not.
TEST(Diagnose, StatusScalesTheEssWantedByTheChains) {
  struct Case {
    double rhat, ess;
    int chains;
    const char* status;
  };
  const std::vector<Case> cases = {
      {1.005, 150, 1, "ok"},          {1.005, 150, 2, "low ess"},
      {1.005, 99, 1, "low ess"},      {1.005, 400, 4, "ok"},
      {1.02, 5000, 1, "not converged"}, {1.02, 5000, 4, "not converged"},
  };
  for (const Case& c : cases) {
    util::ConvergenceDiagnostics d;
    d.status = util::DrawsStatus::kUsable;
    d.rhat = d.rhatBulk = d.rhatTail = c.rhat;
    d.essBulk = d.essTail = c.ess;
    EXPECT_EQ(DiagnosticStatus(d, c.chains), c.status) << c.rhat << " " << c.ess << " " << c.chains;
  }
}

// The inclusion indicators of several chains: chosen on their share of all
// chains' draws, a chain that never gave a loading a row counts as never
// including it, unless it ran out of rows and its running count says it
// did include it; every chain's record is laid out alike.
TEST(Diagnose, PooledIndicatorsAreChosenFromWhatEveryChainKnows) {
  const Eigen::Index T = 10, K = 4;
  const auto ones = [&](Eigen::Index count) {
    Eigen::RowVectorXd row = Eigen::RowVectorXd::Zero(T);
    for (Eigen::Index t = 0; t < count; ++t) row(T - 1 - 2 * t % T) = 1;
    return row;
  };
  // One traced scalar, then three indicator rows.
  Eigen::MatrixXd a(4, T), b(4, T);
  a.row(0).setConstant(1.5);
  b.row(0).setConstant(2.5);
  // Loading 5: in every draw of both. 7: 3 of A's draws only (0.15 of all).
  // 13: once in A. 11: 8 of B's; A ran out of rows but never included it.
  // 9: 6 of B's, but A ran out of rows and its count shows it included 9
  // after: no exact record there.
  a.row(1) = ones(T);
  a.row(2) = ones(3);
  a.row(3) = ones(1);
  b.row(1) = ones(6);
  b.row(2) = ones(T);
  b.row(3) = ones(8);
  const std::vector<Eigen::Index> inA = {5, 7, 13}, inB = {9, 5, 11};
  Array2D<double> countsA = Array2D<double>::Zero(4, K), countsB = countsA;
  countsA(9 / K, 9 % K) = 2;
  const std::vector<Eigen::MatrixXd> before = {a, b};
  const std::vector<Eigen::Index> chosen =
      PoolIndicators({{&a, &inA, 2, &countsA}, {&b, &inB, -1, &countsB}});
  EXPECT_EQ(chosen, (std::vector<Eigen::Index>{5, 11}));
  ASSERT_EQ(a.rows(), 3);
  ASSERT_EQ(b.rows(), 3);
  EXPECT_EQ(a.row(0), before[0].row(0));
  EXPECT_EQ(b.row(0), before[1].row(0));
  EXPECT_EQ(a.row(1), ones(T));
  EXPECT_EQ(b.row(1), ones(T));
  EXPECT_EQ(a.row(2), ones(0));
  EXPECT_EQ(b.row(2), ones(8));
}

// Inclusion draws are 0/1: ties in the rank normalisation. A chain stuck
// out of the model beside one that moves is far from converged, chains that
// include a loading half the time in the same way agree, and an indicator
// no chain ever changes is constant rather than a number.
TEST(Diagnose, IndicatorDrawsGetSensibleDiagnostics) {
  Random::Set(0.375);
  Uniform uniform;
  const std::size_t n = 400;
  auto bernoulli = [&](double p) {
    std::vector<double> x(n);
    for (double& v : x) v = uniform.Next() < p ? 1 : 0;
    return x;
  };
  const std::vector<double> never(n, 0.0), always(n, 1.0);
  const auto mixed = util::Diagnose({bernoulli(0.5), bernoulli(0.5), bernoulli(0.5)});
  ASSERT_EQ(mixed.status, util::DrawsStatus::kUsable);
  EXPECT_LT(*mixed.rhat, 1.05);
  // Independent draws: the bulk ESS is near the 1,200 draws, well within 30%.
  EXPECT_GT(*mixed.essBulk, 0.7 * 3 * n);
  const auto stuck = util::Diagnose({bernoulli(0.5), never});
  ASSERT_EQ(stuck.status, util::DrawsStatus::kUsable);
  EXPECT_GT(*stuck.rhat, 1.2);
  const auto split = util::Diagnose({always, never});
  ASSERT_EQ(split.status, util::DrawsStatus::kUsable);
  EXPECT_EQ(*split.rhat, std::numeric_limits<double>::infinity());
  EXPECT_EQ(util::Diagnose({never, never}).status, util::DrawsStatus::kConstant);
  EXPECT_EQ(util::Diagnose({always, always}).status, util::DrawsStatus::kConstant);
}

// The mean, sd and Monte Carlo standard error columns: for two chains of an
// AR(1) process of unit variance and autocorrelation rho the standard error
// of the mean is sqrt((1 + rho) / (1 - rho) / N); the column is sd /
// sqrt(bulk ESS) of the same row, and matches that within the ESS's own
// estimation error. A constant scalar has no error; too few draws, no ESS.
TEST(Diagnose, McseIsTheSdOverTheRootOfTheEss) {
  std::mt19937_64 g(21);
  std::normal_distribution<> normal;
  const double rho = 0.8;
  const int n = 4000;
  auto ar1 = [&]() {
    std::vector<double> x(n);
    double v = normal(g);
    for (double& d : x) {
      d = v;
      v = rho * v + std::sqrt(1 - rho * rho) * normal(g);
    }
    return x;
  };
  const std::vector<double> constant(n, 1.0);
  const Eigen::MatrixXd one = Trace({ar1(), constant}), two = Trace({ar1(), constant});
  const Eigen::MatrixXd few = Trace({{1, 2, 3}});
  for (const auto& [chains, names] :
       {std::pair{std::vector<const Eigen::MatrixXd*>{&one, &two}, std::vector<std::string>{"x", "c"}},
        std::pair{std::vector<const Eigen::MatrixXd*>{&few}, std::vector<std::string>{"f"}}}) {
    TempDir dir;
    FileSet set;
    AddDiagnostics(set, names, chains);
    set.Commit();
    std::istringstream in(ReadFile("diagnostics.tsv"));
    std::string line, cell;
    std::getline(in, line);
    EXPECT_EQ(line, "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\tmean\tsd\tmcse");
    std::map<std::string, std::vector<std::string>> rows;
    while (std::getline(in, line)) {
      std::istringstream cells(line);
      std::vector<std::string> row;
      while (std::getline(cells, cell, '\t')) row.push_back(cell);
      ASSERT_EQ(row.size(), 9u) << line;
      rows[row[0]] = row;
    }
    if (names[0] == "f") {
      EXPECT_EQ(rows["f"][6], "2.000000");
      EXPECT_EQ(rows["f"][7], "1.000000");
      EXPECT_EQ(rows["f"][8], "NA");
      continue;
    }
    const auto& x = rows["x"];
    const double mean = std::stod(x[6]), sd = std::stod(x[7]), mcse = std::stod(x[8]);
    const double ess = std::stod(x[3]);
    EXPECT_NEAR(mcse, sd / std::sqrt(ess), 1e-3 * mcse);
    const double exact = std::sqrt((1 + rho) / (1 - rho) / (2.0 * n));
    EXPECT_NEAR(mcse, exact, 0.25 * exact);
    EXPECT_NEAR(mean, 0, 4 * exact);
    EXPECT_NEAR(sd, 1, 0.08);
    EXPECT_EQ(rows["c"][6], "1.000000");
    EXPECT_EQ(rows["c"][7], "0.000000");
    EXPECT_EQ(rows["c"][8], "0.000000");
  }
}

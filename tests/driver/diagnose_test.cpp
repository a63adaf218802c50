// The diagnostics table and warning line of a plain run, from traced draws
// made to order: a single chain is judged by its two halves as several
// chains are by theirs, and the bulk ESS wanted is 100 per chain.
#include "driver/diagnose.h"

#include <gtest/gtest.h>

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
  while (std::getline(in, line)) statuses.push_back(line.substr(line.rfind('\t') + 1));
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

// kova predict end to end: predictions from a fit's posterior draws agree
// with the fit's own predictions of the same observations held out; bad
// inputs are refused with one line; the record survives a checkpoint resume
// and is pooled over chains.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulate.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace fs = std::filesystem;

namespace {

// A table as a map from (first column, column name) to its cell.
using Table = std::map<std::pair<std::string, std::string>, std::string>;

// Reads a tab-separated table; the key of a row is its first cell, or
// (for responses.tsv) "response/observation".
Table ReadTable(const std::string& file, bool responses) {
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

double Number(const Table& t, const std::string& row, const std::string& column) {
  const auto found = t.find({row, column});
  EXPECT_TRUE(found != t.end()) << row << " " << column;
  return found == t.end() ? NAN : std::stod(found->second);
}

// The new-data table of observations `columns` of the simulated data: its
// X variables in a shuffled order, a variable the fit does not know, and the
// response rows given (predict ignores them).
std::string NewData(const SimulatedData& d, const SimulationSettings& s,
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

// Starts kova in the working directory and kills it soon after it began
// its record of draws, a checkpoint written; whether it was still running
// then.
bool KillWhileRecording() {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(KOVA_BINARY_DIR "/kova", "kova", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (!fs::exists("kova.checkpoint") || !fs::exists("posterior.draws.partial")) {
    if (waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return WIFSIGNALED(status);
}

SimulationSettings SmallFit() {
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

}  // namespace

// Given one draw (A, psi) of a fit without the mixture, a new observation's
// factors are exactly N(P^-1 b, P^-1) with P = P0 + A_x' Psi_x^-1 A_x and
// b = A_x' Psi_x^-1 (x - a_x0) over the X rows alone (its responses are
// unknown), P0 the base's precision: I, or under the g-prior g A' Psi^-1 A
// over every row. Averaged over the fit's draws (its history, here every
// kept draw, which is also what the record keeps), these give each table
// mean exactly but for predict's own draws of the factors, independent
// given the fit's draw: its mean is within 5 sqrt(W / N) of the exact one,
// W the mean of the per-draw variances. Its variance over the draws is
// W + Var(mean), within about 5 (W sqrt(2/N) + 2 sqrt(Var(mean) W / N)).
TEST(Predict, DrawsFromTheExactPredictiveGivenEachDraw) {
  struct Case {
    const char* name;
    bool gPrior;
  };
  for (const Case c : {Case{"standard normal factors", false}, Case{"g-prior", true}}) {
    SCOPED_TRACE(c.name);
    SimulationSettings s = SmallFit();
    s.mNonGaussian = 0;
    s.mWeightsZero = 0.25;
    s.mnSamples = 1000;
    const SimulatedData d = Simulate(s);
    TempDir dir;
    WriteSimulation(d, s, ".");
    std::ofstream("parameters.txt", std::ios::app)
        << "PrintIteration = 0\nHistory = 1000\n" << (c.gPrior ? "GPrior = 1\n" : "");
    const Limited fit = RunLimited({});
    ASSERT_EQ(fit.code, 0) << fit.output;
    std::vector<Eigen::Index> heldOut;
    for (Eigen::Index j = 0; j < d.mWeights.size(); ++j)
      if (d.mWeights(j) == 0) heldOut.push_back(j);
    WriteFile("new.tsv", NewData(d, s, heldOut));
    const Limited predicted = RunLimited({"predict", ".", "new.tsv", "out"});
    ASSERT_EQ(predicted.code, 0) << predicted.output;

    const auto A = NumberRows("mA_Hist.txt"), psi = NumberRows("mPsi_Hist.txt");
    const double g = NumberRows("mG.txt").at(0).at(0);
    const Eigen::Index N = static_cast<Eigen::Index>(psi.size()), m = psi[0].size();
    const Eigen::Index K = A[0].size(), q = s.ResponseCount(), Kp = K - 1;
    ASSERT_EQ(N, 1000);
    ASSERT_EQ(static_cast<Eigen::Index>(A.size()), N * m);
    const Table factors = ReadTable("out/factors.tsv", false);
    const Table responses = ReadTable("out/responses.tsv", true);
    std::vector<std::string> names = {"factor_y1", "factor_y2"};
    for (int t = 1; t <= s.mnFactors; ++t) names.push_back("latent" + std::to_string(t));
    ASSERT_EQ(static_cast<Eigen::Index>(names.size()), Kp);

    for (const Eigen::Index j : heldOut) {
      const std::string o = "o" + std::to_string(j + 1);
      // Per draw: the factors' means and variances, and the continuous
      // response's linear predictor's mean and variance.
      Eigen::MatrixXd mean(Kp, N), var(Kp, N);
      Eigen::VectorXd etaMean(N), etaVar(N);
      for (Eigen::Index t = 0; t < N; ++t) {
        Eigen::MatrixXd P = Eigen::MatrixXd::Identity(Kp, Kp);
        if (c.gPrior) P.setZero();
        Eigen::VectorXd b = Eigen::VectorXd::Zero(Kp);
        for (Eigen::Index i = 0; i < m; ++i) {
          const auto& row = A[static_cast<std::size_t>(t * m + i)];
          const Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(row.data() + 1, Kp);
          const double w = 1 / psi[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
          if (c.gPrior) P += g * w * a * a.transpose();
          if (i < q) continue;
          P += w * a * a.transpose();
          b += w * a * (d.mData(i, j) - row[0]);
        }
        const Eigen::LLT<Eigen::MatrixXd> chol(P);
        const Eigen::MatrixXd V = chol.solve(Eigen::MatrixXd::Identity(Kp, Kp));
        mean.col(t) = chol.solve(b);
        var.col(t) = V.diagonal();
        const auto& y2 = A[static_cast<std::size_t>(t * m + 1)];
        const Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(y2.data() + 1, Kp);
        etaMean(t) = y2[0] + a.dot(mean.col(t));
        etaVar(t) = a.dot(V * a);
      }
      auto check = [&](double got, double gotSd, const Eigen::VectorXd& mu,
                       const Eigen::VectorXd& v, const std::string& what) {
        const double W = v.mean(), n = static_cast<double>(N);
        const double B = (mu.array() - mu.mean()).square().mean();
        EXPECT_NEAR(got, mu.mean(), 5 * std::sqrt(W / n)) << o << " " << what;
        EXPECT_NEAR(gotSd * gotSd, W + B, 5 * (W * std::sqrt(2 / n) + 2 * std::sqrt(B * W / n)))
            << o << " " << what;
      };
      for (Eigen::Index l = 0; l < Kp; ++l) {
        const std::string& f = names[static_cast<std::size_t>(l)];
        check(Number(factors, o, f), Number(factors, o, f + "_sd"), mean.row(l).transpose(),
              var.row(l).transpose(), f);
      }
      check(Number(responses, "y2/" + o, "prediction"),
            Number(responses, "y2/" + o, "prediction_sd"), etaMean, etaVar, "y2");
    }
  }
}

// The fit predicts its held-out observations (weight 0) from their X alone;
// predict, given the same observations as new data, must draw from the same
// predictive, under every base with the mixture too. Each table mean is a
// Monte Carlo mean of N draws whose sd the table gives; two such means of
// one distribution differ by less than 5 sd sqrt(tau/N_fit + tau/N_predict),
// with tau = 10 allowing for the autocorrelation of the chain's draws. The
// fit's spreads of the responses' predictions are left out: it pairs a
// held-out observation's factors with the next sweep's loadings, which
// widens them. Under the g-prior its held-out draws stray further (their
// prior moves with every row's loadings, the responses' own included), so
// there the exact check above stands alone.
TEST(Predict, AgreesWithTheFitsHeldOutPredictions) {
  struct Case {
    const char* name;
    int nonGaussian;
    const char* settings;
  };
  const Case cases[] = {
      {"standard normal factors", 0, ""},
      {"mixture", 1, ""},
      {"mixture with inverse-Wishart", 1, "InverseWishart = 1\nInverseWishartt0 = 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulationSettings s = SmallFit();
    s.mNonGaussian = c.nonGaussian;
    s.mWeightsZero = 0.25;
    const SimulatedData d = Simulate(s);
    TempDir dir;
    WriteSimulation(d, s, ".");
    std::ofstream("parameters.txt", std::ios::app) << c.settings << "PrintIteration = 0\n";
    const Limited fit = RunLimited({});
    ASSERT_EQ(fit.code, 0) << fit.output;
    ASSERT_TRUE(fs::exists("posterior.draws"));

    std::vector<Eigen::Index> heldOut;
    for (Eigen::Index j = 0; j < d.mWeights.size(); ++j)
      if (d.mWeights(j) == 0) heldOut.push_back(j);
    ASSERT_GE(heldOut.size(), 5u);
    WriteFile("new.tsv", NewData(d, s, heldOut));
    const Limited predicted = RunLimited({"predict", ".", "new.tsv", "out"});
    ASSERT_EQ(predicted.code, 0) << predicted.output;
    EXPECT_NE(predicted.output.find("Ignored 1 variable of the new data that the fit does not "
                                    "use: unused"),
              std::string::npos)
        << predicted.output;
    EXPECT_NE(predicted.output.find("from 1000 posterior draws of 1 chain"), std::string::npos)
        << predicted.output;

    const double tau = 10, nFit = s.mnSamples, nPredict = 1000;
    const double spread = 5 * std::sqrt(tau / nFit + tau / nPredict);
    const Table fitFactors = ReadTable("factors.tsv", false);
    const Table newFactors = ReadTable("out/factors.tsv", false);
    const Table fitResponses = ReadTable("responses.tsv", true);
    const Table newResponses = ReadTable("out/responses.tsv", true);
    std::vector<std::string> factors = {"factor_y1", "factor_y2"};
    for (int t = 1; t <= s.mnFactors; ++t) factors.push_back("latent" + std::to_string(t));
    for (const Eigen::Index j : heldOut) {
      const std::string o = "o" + std::to_string(j + 1);
      for (const std::string& f : factors) {
        const double sd = Number(fitFactors, o, f + "_sd");
        EXPECT_NEAR(Number(newFactors, o, f), Number(fitFactors, o, f), spread * sd) << o << " " << f;
        // The predictive's spread itself: its sd estimated from N draws has a
        // relative error of about sqrt(tau / 2N).
        EXPECT_NEAR(Number(newFactors, o, f + "_sd"), sd, 5 * std::sqrt(tau / (2 * nPredict)) * sd)
            << o << " " << f;
      }
      // The binary response's probability (its draws lie in [0, 1], sd at
      // most 1/2) and the continuous one's mean prediction.
      EXPECT_NEAR(Number(newResponses, "y1/" + o, "prediction"),
                  Number(fitResponses, "y1/" + o, "prediction"), spread * 0.5)
          << o;
      EXPECT_NEAR(Number(newResponses, "y2/" + o, "prediction"),
                  Number(fitResponses, "y2/" + o, "prediction"),
                  spread * Number(fitResponses, "y2/" + o, "prediction_sd"))
          << o;
      EXPECT_EQ(newResponses.at({"y2/" + o, "status"}), "held out");
    }
  }
}

TEST(Predict, RefusesWhatItCannotPredictFromWithOneLine) {
  SimulationSettings s = SmallFit();
  s.mBurnin = 20;
  s.mnSamples = 40;
  s.mNonGaussian = 0;
  const SimulatedData d = Simulate(s);
  TempDir dir;
  fs::create_directory("fit");
  fs::current_path("fit");
  WriteSimulation(d, s, ".");
  ASSERT_EQ(RunLimited({}).code, 0);
  fs::current_path("..");
  const std::string record = ReadFile("fit/posterior.draws");
  std::vector<Eigen::Index> all(static_cast<std::size_t>(s.mnObservations));
  std::iota(all.begin(), all.end(), 0);
  const std::string good = NewData(d, s, all);

  std::string flipped = record;
  flipped[flipped.size() / 2] ^= 0x10;
  std::string missingVariable = good;
  {
    const std::size_t at = missingVariable.find("\nx7\t") + 1;
    missingVariable.erase(at, missingVariable.find('\n', at) + 1 - at);
  }
  std::string notNumber = good, emptyCell = good;
  {
    const std::size_t at = good.find("\nx3\t") + 4;
    const std::size_t end = good.find('\t', at);
    notNumber.replace(at, end - at, "abc");
    emptyCell.replace(at, end - at, "NA");
  }
  struct Case {
    const char* name;
    std::string record;  // empty: no record in the fit directory
    std::string data;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"fit without a record", "", good, {"predict", "fit", "new.tsv", "out"},
       "holds no posterior draws (posterior.draws): it was fitted before"},
      {"record cut short", record.substr(0, record.size() - 100), good,
       {"predict", "fit", "new.tsv", "out"}, "posterior.draws is damaged"},
      {"record with a flipped bit", flipped, good, {"predict", "fit", "new.tsv", "out"},
       "posterior.draws is damaged"},
      {"not a record", "hello\n", good, {"predict", "fit", "new.tsv", "out"},
       "is not a record of posterior draws"},
      {"a variable missing", record, missingVariable, {"predict", "fit", "new.tsv", "out"},
       "has no variable x7, which the fit uses"},
      {"a cell that is no number", record, notNumber, {"predict", "fit", "new.tsv", "out"},
       "Invalid value 'abc' in the data table"},
      {"an empty X cell", record, emptyCell, {"predict", "fit", "new.tsv", "out"},
       "has no value of x3 for observation o1"},
      {"results into the fit's own directory", record, good, {"predict", "fit", "new.tsv", "fit"},
       "would replace the fit's own factors.tsv"},
      {"too few arguments", record, good, {"predict", "fit"},
       "Usage: kova predict FIT_DIR NEW_DATA [OUT_DIR]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("fit/posterior.draws");
    if (!c.record.empty()) WriteFile("fit/posterior.draws", c.record);
    WriteFile("new.tsv", c.data);
    const Limited r = RunLimited(c.args);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists("out/factors.tsv"));
  }
  // And with the record intact the same job predicts.
  WriteFile("fit/posterior.draws", record);
  WriteFile("new.tsv", good);
  const Limited r = RunLimited({"predict", "fit", "new.tsv", "out"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(fs::exists("out/factors.tsv") && fs::exists("out/responses.tsv"));
}

TEST(Predict, RecordSurvivesAResumeAndIsPooledOverChains) {
  SimulationSettings s = SmallFit();
  s.mnX = 60;
  s.mBurnin = 50;
  s.mnSamples = 2000;
  s.mWeightsZero = 0.1;
  const SimulatedData d = Simulate(s);
  const std::string settings = "Checkpoint = 10\nPrintIteration = 0\n";

  TempDir whole;
  WriteSimulation(d, s, ".");
  std::ofstream("parameters.txt", std::ios::app) << settings;
  ASSERT_EQ(RunLimited({}).code, 0);
  const std::string uninterrupted = ReadFile("posterior.draws");
  ASSERT_FALSE(uninterrupted.empty());

  {
    TempDir stopped;
    WriteSimulation(d, s, ".");
    std::ofstream("parameters.txt", std::ios::app) << settings;
    ASSERT_TRUE(KillWhileRecording()) << "the run ended before it could be killed";
    std::ofstream("parameters.txt", std::ios::app) << "Checkpoint = 0\n";
    const Limited resumed = RunLimited({"--resume"});
    ASSERT_EQ(resumed.code, 0) << resumed.output;
    EXPECT_TRUE(ReadFile("posterior.draws") == uninterrupted)
        << "the resumed run's record differs from the uninterrupted run's";
    EXPECT_FALSE(fs::exists("posterior.draws.partial"));
  }

  // Two chains: each keeps its own record, and predict draws from both.
  TempDir chains;
  WriteSimulation(d, s, ".");
  std::ofstream("parameters.txt", std::ios::app) << "PrintIteration = 0\nChains = 2\n";
  ASSERT_EQ(RunLimited({}).code, 0);
  EXPECT_FALSE(fs::exists("posterior.draws"));
  ASSERT_TRUE(fs::exists("chain1/posterior.draws") && fs::exists("chain2/posterior.draws"));
  EXPECT_FALSE(fs::exists("chain1/posterior.draws.partial"));
  EXPECT_NE(ReadFile("chain1/posterior.draws"), ReadFile("chain2/posterior.draws"));
  WriteFile("new.tsv", NewData(d, s, {0, 1, 2}));
  const Limited pooled = RunLimited({"predict", ".", "new.tsv", "out"});
  ASSERT_EQ(pooled.code, 0) << pooled.output;
  EXPECT_NE(pooled.output.find("Predicted 3 observations from 2000 posterior draws of 2 chains"),
            std::string::npos)
      << pooled.output;
  fs::remove("chain2/posterior.draws");
  const Limited partial = RunLimited({"predict", ".", "new.tsv", "out"});
  EXPECT_EQ(partial.code, 1);
  EXPECT_NE(partial.output.find("but not those of chain 2 of its 2"), std::string::npos)
      << partial.output;
}

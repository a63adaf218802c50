// kova predict end to end: the fit's predictions of its held-out
// observations and predict's of the same observations are exact draws of
// their predictive given each draw of the fit, and agree; bad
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
#include "tests/driver/kill_fixture.h"
#include "tests/driver/predict_fixture.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace fs = std::filesystem;
using namespace predict_testing;

namespace {

// Kills kova soon after it began its record of draws, a checkpoint
// written; whether it was still running then.
bool KillWhileRecording() {
  return KillOnceFilesAppear({"kova.checkpoint", "posterior.draws.partial"},
                             std::chrono::milliseconds(50));
}

}  // namespace

// Given one draw of a fit, a held-out observation's factors and responses
// have an exact predictive (predict_fixture.h: ExactPredictive), computed
// here from the fit's history files, which keep every kept draw, as the
// record of draws does. The fit's own tables for its held-out observations
// and predict's for the same observations as new data are both N draws of
// it, one per draw of the fit: every factor's mean and sd, and each
// response's latent value and linear predictor (the prediction of the
// continuous one), agree with it within the Monte Carlo error of N draws:
// a bound that holds too when the mixture's rare, far atoms (a new atom a
// draw takes with probability 1e-4) make most of that error.
TEST(Predict, FitAndPredictDrawFromTheExactPredictiveGivenEachDraw) {
  struct Case {
    const char* name;
    int nonGaussian;
    bool gPrior;
  };
  const Case cases[] = {{"standard normal factors", 0, false},
                        {"g-prior", 0, true},
                        {"mixture", 1, false}};
  // Each case's data and run seed come from the test's stream, so that
  // KOVA_TEST_SEED (scripts/false-alarms) gives every case other data and
  // other draws; the simulation reseeds the stream, hence all drawn first.
  std::vector<long> seeds;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    seeds.push_back(1 + static_cast<long>(Random::Next() * 2147483646.0));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seeds[i]));
    SimulationSettings s = SmallFit();
    s.mSeed = seeds[i];
    s.mNonGaussian = c.nonGaussian;
    s.mWeightsZero = 0.25;
    if (c.nonGaussian) s.mnClusters = 3;
    const SimulatedData d = Simulate(s);
    TempDir dir;
    WriteSimulation(d, s, ".");
    std::ofstream("parameters.txt", std::ios::app)
        << "PrintIteration = 0\nHistory = 1000\n" << (c.gPrior ? "GPrior = 1\n" : "");
    const Limited fit = RunLimited({});
    ASSERT_EQ(fit.code, 0) << fit.output;
    const std::vector<Eigen::Index> heldOut = HeldOut(d);
    ASSERT_GE(heldOut.size(), 5u);
    WriteFile("new.tsv", NewData(d, s, heldOut));
    const Limited predicted = RunLimited({"predict", ".", "new.tsv", "out"});
    ASSERT_EQ(predicted.code, 0) << predicted.output;

    const History h;
    ASSERT_TRUE(h.Complete());
    ASSERT_EQ(h.N, 1000);
    const double g = NumberRows("mG.txt").at(0).at(0);
    const Eigen::Index q = s.ResponseCount();
    const std::vector<std::string> names = FactorNames(s);
    ASSERT_EQ(static_cast<Eigen::Index>(names.size()), h.K - 1);
    const struct {
      const char* who;
      Table factors, responses;
    } tables[] = {{"fit", ReadTable("factors.tsv", false), ReadTable("responses.tsv", true)},
                  {"predict", ReadTable("out/factors.tsv", false),
                   ReadTable("out/responses.tsv", true)}};
    // Under the mixture, the fit's own draws of the held-out observations
    // (the history's columns) take the new atom, and the most probable
    // component, as often as the exact weights say: summed over all of them
    // and all draws, counts of independent events, far from rare, so the
    // weights themselves are checked where a table's mean could hide them.
    struct Count {
      double taken = 0, expected = 0, variance = 0;
      void Add(const Eigen::VectorXd& p, const Eigen::VectorXd& took) {
        taken += took.sum();
        expected += p.sum();
        variance += (p.array() * (1 - p.array())).sum();
      }
    } newAtom, mostProbable;
    for (const Eigen::Index j : heldOut) {
      const std::string o = "o" + std::to_string(j + 1);
      const Predictive exact = ExactPredictive(h, d, j, q, c.gPrior, g, c.nonGaussian != 0);
      newAtom.Add(exact.newAtom, exact.tookNewAtom);
      mostProbable.Add(exact.mostProbable, exact.tookMostProbable);
      for (const auto& t : tables) {
        const std::string who = std::string(t.who) + " " + o + " ";
        for (std::size_t l = 0; l < names.size(); ++l)
          ExpectFromPredictive(Number(t.factors, o, names[l]),
                               Number(t.factors, o, names[l] + "_sd"), exact.factors[l],
                               who + names[l]);
        for (Eigen::Index r = 0; r < q; ++r) {
          const std::string y = "y" + std::to_string(r + 1) + "/" + o;
          ExpectFromPredictive(Number(t.responses, y, "latent"),
                               Number(t.responses, y, "latent_sd"),
                               exact.latent[static_cast<std::size_t>(r)], who + y + " latent");
        }
        // The continuous response's prediction is its linear predictor.
        ExpectFromPredictive(Number(t.responses, "y2/" + o, "prediction"),
                             Number(t.responses, "y2/" + o, "prediction_sd"), exact.linear[1],
                             who + "y2 prediction");
      }
    }
    if (c.nonGaussian) {
      for (const auto& [what, n] :
           {std::pair{"new atom", newAtom}, {"most probable", mostProbable}})
        EXPECT_NEAR(n.taken, n.expected, BennettDeviation(n.variance, 1, kCheckFalseAlarm))
            << what << ": the fit's held-out draws took it " << n.taken << " times";
    }
  }
}

// The fit predicts its held-out observations (weight 0) from their X alone;
// predict, given the same observations as new data, must draw from the same
// predictive, under every base with the mixture too: means and spreads.
// Each table mean is a Monte Carlo mean of N draws whose sd the table gives;
// two such means of one distribution differ by less than 5 sd sqrt(tau /
// N_fit + tau / N_predict), with tau = 10 allowing for the autocorrelation
// of the chain's draws; an sd estimated from N draws has a relative error
// of about sqrt(tau / 2N).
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
      {"g-prior mixture", 1, "GPrior = 1\n"},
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

    const std::vector<Eigen::Index> heldOut = HeldOut(d);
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
    const double sdSpread = 5 * std::sqrt(tau / (2 * nFit) + tau / (2 * nPredict));
    const Table fitFactors = ReadTable("factors.tsv", false);
    const Table newFactors = ReadTable("out/factors.tsv", false);
    const Table fitResponses = ReadTable("responses.tsv", true);
    const Table newResponses = ReadTable("out/responses.tsv", true);
    // Mean and sd of one quantity in both tables.
    auto agree = [&](const Table& fitTable, const Table& newTable, const std::string& row,
                     const std::string& column) {
      const double sd = Number(fitTable, row, column + "_sd");
      EXPECT_NEAR(Number(newTable, row, column), Number(fitTable, row, column), spread * sd)
          << row << " " << column;
      EXPECT_NEAR(Number(newTable, row, column + "_sd"), sd, sdSpread * sd)
          << row << " " << column << "_sd";
    };
    for (const Eigen::Index j : heldOut) {
      const std::string o = "o" + std::to_string(j + 1);
      for (const std::string& f : FactorNames(s)) agree(fitFactors, newFactors, o, f);
      // The binary response's probability (its draws lie in [0, 1], sd at
      // most 1/2), the responses' latent values, and the continuous one's
      // prediction.
      EXPECT_NEAR(Number(newResponses, "y1/" + o, "prediction"),
                  Number(fitResponses, "y1/" + o, "prediction"), spread * 0.5)
          << o;
      for (const char* y : {"y1/", "y2/"}) agree(fitResponses, newResponses, y + o, "latent");
      agree(fitResponses, newResponses, "y2/" + o, "prediction");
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

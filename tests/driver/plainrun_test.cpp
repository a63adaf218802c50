// The plain run end to end: the real program on simulated data sets, its
// lines, exit codes and output files; the history files, the design
// rescaling and repeated runs of one sampler object in-process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/kovadata.h"
#include "sampler/kova.h"
#include "settings/model.h"
#include "sim/simulate.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A written numeric file: the numbers of each non-empty line, the number of
// empty lines, and whether every token was a finite number.
struct NumericFile {
  std::vector<std::vector<double>> rows;
  int blanks = 0;
  bool finite = true;
};

NumericFile ReadNumeric(const std::string& name) {
  NumericFile f;
  for (const std::string& line : Lines(ReadFile(name))) {
    if (line.empty()) {
      ++f.blanks;
      continue;
    }
    std::istringstream tokens(line);
    std::vector<double> row;
    std::string token;
    while (tokens >> token) {
      char* end = nullptr;
      const double x = std::strtod(token.c_str(), &end);
      if (*end != '\0' || !std::isfinite(x)) f.finite = false;
      row.push_back(x);
    }
    f.rows.push_back(row);
  }
  return f;
}

// Every row of the file has `cols` numbers; a matrix ends with one empty
// line, a vector is a single line.
void ExpectShape(const std::string& name, std::size_t rows, std::size_t cols, bool matrix) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(fs::exists(name));
  const NumericFile f = ReadNumeric(name);
  EXPECT_TRUE(f.finite);
  EXPECT_EQ(f.rows.size(), rows);
  EXPECT_EQ(f.blanks, matrix ? 1 : 0);
  for (const auto& row : f.rows) EXPECT_EQ(row.size(), cols);
}

// A small job: fast enough to run many times, large enough that every block
// of the sampler is exercised.
SimulationSettings SmallJob() {
  SimulationSettings s;
  s.mnObservations = 20;
  s.mnX = 12;
  s.mnFactors = 2;
  s.mBurnin = 5;
  s.mnSamples = 10;
  s.mNonGaussian = 0;
  s.mSeed = 5;
  return s;
}

// Simulates the job into the working directory; `extra` lines are appended
// to its parameter file (a later line overrides an earlier one).
SimulatedData Prepare(const SimulationSettings& s, const std::string& extra = "") {
  SimulatedData d = Simulate(s);
  WriteSimulation(d, s, ".");
  std::ofstream("parameters.txt", std::ios::app) << extra;
  return d;
}

// Response rows after the categorical expansion: one indicator row per code
// above 0 that the data file holds.
int ResponseRows(const SimulationSettings& s, const SimulatedData& d) {
  int q = s.mnBinary + s.mnSurvival + s.mnContinuous;
  for (int g = 0; g < s.mnCategorical; ++g)
    q += static_cast<int>(d.mData.row(s.mnBinary + g).maxCoeff());
  return q;
}

// A sampler object run in-process on the job in the working directory.
struct InProcess {
  Model model;
  Kova kova;

  InProcess() {
    CaptureStdout();
    const bool loaded = model.Load("parameters.txt");
    if (loaded) kova.LoadData(model);
    GetCapturedStdout();
    EXPECT_TRUE(loaded);
  }
  void Run() {
    CaptureStdout();
    kova.Initialise(model, 0);
    kova.Run(0, model);
    GetCapturedStdout();
  }
  // The run's running sums, which its summary uses up: run as a chain
  // beside others, which leaves them, and summarised here.
  KovaResult RunKeepingSums() {
    CaptureStdout();
    kova.mChain.name = "chain";
    kova.Initialise(model, 0);
    kova.Run(0, model);
    KovaResult sums = kova.mSums;
    kova.Summarise(model.NLatentFactors, model.NDesignVariables, model.nMCSamples,
                   model.PriorPiStandard, 0);
    GetCapturedStdout();
    return sums;
  }
};

}  // namespace

TEST(PlainRun, LinesAndSummaryFiles) {
  // The warning a run of kept draws this few always prints: too few to
  // judge, or too few for a bulk ESS of 100 (at most S log10 S of S draws).
  const std::string tooFew =
      "Warning: too few kept draws to judge whether the chain has converged (at least 4 are "
      "needed); see diagnostics.tsv";
  const std::string notConverged = "Warning: the chain has not converged: ";
  struct Case {
    const char* name;
    SimulationSettings s;
    std::string extra;
    std::vector<int> progress;
    std::string warning;  // the start of the line before "done"; empty: may warn or not
  };
  std::vector<Case> cases;
  {
    SimulationSettings s = SmallJob();
    s.mBurnin = 50;
    s.mnSamples = 200;
    cases.push_back({"250 sweeps, PrintIteration 100, no response", s, "PrintIteration = 100\n",
                     {100, 200}, ""});
  }
  {
    SimulationSettings s = SmallJob();
    s.mBurnin = 2;
    s.mnSamples = 3;
    s.mnBinary = 1;
    s.mnCategorical = 1;
    s.mnContinuous = 1;
    s.mResponseMask = 0.2;
    s.mXMask = 0.1;
    cases.push_back({"responses, masks, PrintIteration 1, PriorPiStandard 0", s,
                     "PrintIteration = 1\nPriorPiStandard = 0\n", {1, 2, 3, 4, 5}, tooFew});
  }
  {
    SimulationSettings s = SmallJob();
    s.mBurnin = 1;
    s.mnSamples = 2;
    s.mnCovariates = 2;
    s.mnSurvival = 1;
    s.mCensor = 0.2;
    cases.push_back({"covariates, censored survival, PrintIteration 0", s, "PrintIteration = 0\n",
                     {1, 2, 3}, tooFew});
  }
  {
    SimulationSettings s = SmallJob();
    s.mBurnin = 0;
    s.mnSamples = 4;
    s.mWeightsZero = 0.2;
    s.mnContinuous = 1;
    cases.push_back({"held-out observations, PrintIteration -1", s, "PrintIteration = -1\n",
                     {1, 2, 3, 4}, notConverged});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const SimulationSettings& s = c.s;
    const SimulatedData d = Prepare(s, c.extra);
    const Outcome r = RunBinary();
    EXPECT_EQ(r.code, 0);

    // The loading order: H file, weights, data file, response mask, X mask.
    std::vector<std::string> expected;
    if (s.WritesH()) expected.push_back("Start loading file h.txt ... done");
    if (s.WritesWeights())
      expected.push_back("Number of samples used " +
                         std::to_string(static_cast<int>(d.mWeights.sum())));
    expected.push_back("Start loading file data.txt ... done");
    if (s.WritesYMask()) expected.push_back("Start loading file ymask.txt ... done");
    if (s.WritesXMask()) expected.push_back("Start loading file xmask.txt ... done");
    expected.push_back("Done init");
    for (int e : c.progress) {
      expected.push_back("MCMC iteration " + std::to_string(e));
      expected.push_back("Sparsity");
    }
    expected.push_back("done");

    // Whether the chain mixed is said on the line before "done", on
    // standard error.
    std::vector<std::string> lines = Lines(r.output);
    ASSERT_GE(lines.size(), 2u) << r.output;
    const std::string warned = lines[lines.size() - 2];
    const bool warns = warned.rfind("Warning: ", 0) == 0;
    EXPECT_TRUE(warns || c.warning.empty()) << r.output;
    if (warns) {
      EXPECT_EQ(warned.rfind(c.warning.empty() ? notConverged : c.warning, 0), 0u) << warned;
      lines.erase(lines.end() - 2);
    }
    ASSERT_EQ(lines.size(), expected.size()) << r.output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (expected[i] != "Sparsity") {
        EXPECT_EQ(lines[i], expected[i]);
        continue;
      }
      ASSERT_EQ(lines[i].rfind("Sparsity ", 0), 0u) << lines[i];
      const double x = std::strtod(lines[i].c_str() + 9, nullptr);
      EXPECT_TRUE(x >= -1 && x <= 1) << lines[i];
    }

    const std::size_t n = s.mnObservations, p = s.mnX, nH = 1 + s.mnCovariates;
    const std::size_t q = ResponseRows(s, d), m = q + p, K = nH + q + s.mnFactors;
    const bool pib2 = c.extra.find("PriorPiStandard = 0") == std::string::npos;
    std::set<std::string> files = {"mA.txt",  "mBz.txt", "mF.txt",   "mPsi.txt",     "mTau.txt",
                                   "mAlpha.txt", "mG.txt", "mPib.txt", "mPostPib.txt", "mT.txt"};
    if (q > 0) files.insert("mZ.txt");
    if (pib2) files.insert("mPib2.txt");
    if (s.WritesXMask()) files.insert("mX.txt");
    EXPECT_EQ(OutputFiles(), files);
    // One row a traced scalar: psi of every row, the response rows'
    // loadings, each column's inclusion probability and alpha, then the
    // inclusion of at most 200 loadings.
    const auto diagnosed = Lines(ReadFile("diagnostics.tsv"));
    const std::size_t fixed = 1 + m + q * K + K + 1;
    ASSERT_GE(diagnosed.size(), fixed);
    EXPECT_LE(diagnosed.size(), fixed + 200);
    EXPECT_EQ(diagnosed[fixed - 1].rfind("alpha\t", 0), 0u);
    for (std::size_t k = fixed; k < diagnosed.size(); ++k)
      EXPECT_EQ(diagnosed[k].rfind("included[", 0), 0u) << diagnosed[k];

    ExpectShape("mA.txt", m, K, true);
    ExpectShape("mBz.txt", m, K, true);
    ExpectShape("mF.txt", K, n, true);
    ExpectShape("mPsi.txt", 1, m, false);
    ExpectShape("mTau.txt", 1, K, false);
    ExpectShape("mAlpha.txt", 1, 1, false);
    ExpectShape("mG.txt", 1, 1, false);
    ExpectShape("mPib.txt", 1, K, false);
    ExpectShape("mPostPib.txt", m, K, true);
    ExpectShape("mT.txt", K - nH, K - nH, true);
    if (q > 0) ExpectShape("mZ.txt", q, n, true);
    if (pib2) ExpectShape("mPib2.txt", m, K, true);
    if (s.WritesXMask()) ExpectShape("mX.txt", p, n, true);
    for (const auto& row : ReadNumeric("mBz.txt").rows)
      for (double v : row) EXPECT_TRUE(v >= 0 && v <= 1) << v;
  }
}

namespace {

const std::vector<std::string> kMatrixHistory = {"mA_Hist.txt", "mF_Hist.txt",
                                                 "mPostPib_Hist.txt", "mZ_Hist.txt",
                                                 "mPib2_Hist.txt", "mX_Hist.txt"};
const std::vector<std::string> kVectorHistory = {"mPsi_Hist.txt", "mTau_Hist.txt",
                                                 "mAlpha_Hist.txt", "mPib_Hist.txt"};

// Consecutive blocks of `rows` lines of a history file (matrix blocks end
// with an empty line, vector blocks are one line each).
std::vector<Array2D<double>> Blocks(const std::string& name, Eigen::Index rows) {
  const NumericFile f = ReadNumeric(name);
  std::vector<Array2D<double>> blocks;
  for (std::size_t r = 0; r + rows <= f.rows.size(); r += rows) {
    Array2D<double> b(rows, f.rows[r].size());
    for (Eigen::Index i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < f.rows[r + i].size(); ++j) b(i, j) = f.rows[r + i][j];
    blocks.push_back(b);
  }
  return blocks;
}

// Equal to the six significant digits of the writer.
void ExpectPrinted(const Array2D<double>& printed, const Array2D<double>& exact) {
  ASSERT_EQ(printed.rows(), exact.rows());
  ASSERT_EQ(printed.cols(), exact.cols());
  for (Eigen::Index i = 0; i < exact.rows(); ++i)
    for (Eigen::Index j = 0; j < exact.cols(); ++j)
      EXPECT_NEAR(printed(i, j), exact(i, j), 1e-5 * (1 + std::abs(exact(i, j))));
}

}  // namespace

TEST(PlainRun, HistoryFilesHoldTheLastKeptSweepsAndAppend) {
  struct Case {
    int history;
    int blocks;  // per run of the object
  };
  const std::vector<Case> cases = {{3, 3}, {10, 10}, {25, 10}, {0, 0}, {-2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("History " + std::to_string(c.history));
    TempDir dir;
    SimulationSettings s = SmallJob();
    s.mnBinary = 1;
    s.mnContinuous = 1;
    s.mResponseMask = 0.2;
    s.mXMask = 0.1;
    Prepare(s, "History = " + std::to_string(c.history) + "\n");
    // A history file of an earlier job: replaced by the first write of a
    // new sampler object, left alone when nothing is written.
    WriteFile("mA_Hist.txt", "left by an earlier job\n");
    InProcess job;
    const Kova& k = job.kova;
    const Eigen::Index m = k.mnRows, q = k.mnResponses;
    ASSERT_EQ(job.model.nMCSamples, 10);

    job.Run();
    if (c.blocks == 0) {
      EXPECT_EQ(ReadFile("mA_Hist.txt"), "left by an earlier job\n");
      for (const auto& name : kMatrixHistory) {
        if (name != "mA_Hist.txt") {
          EXPECT_FALSE(fs::exists(name)) << name;
        }
      }
      for (const auto& name : kVectorHistory) EXPECT_FALSE(fs::exists(name)) << name;
      continue;
    }
    EXPECT_EQ(ReadFile("mA_Hist.txt").find("earlier"), std::string::npos);
    const Eigen::Index K = k.mCurrent.mA.cols();
    const std::map<std::string, Eigen::Index> rows = {
        {"mA_Hist.txt", m},       {"mF_Hist.txt", K}, {"mPostPib_Hist.txt", m},
        {"mZ_Hist.txt", q},       {"mPib2_Hist.txt", m}, {"mX_Hist.txt", m - q}};
    for (const auto& name : kMatrixHistory) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ReadNumeric(name).blanks, c.blocks);
      EXPECT_EQ(Blocks(name, rows.at(name)).size(), static_cast<std::size_t>(c.blocks));
    }
    for (const auto& name : kVectorHistory) {
      const NumericFile f = ReadNumeric(name);
      EXPECT_EQ(f.rows.size(), static_cast<std::size_t>(c.blocks)) << name;
      EXPECT_EQ(f.blanks, 0) << name;
    }
    // The last block is the last sweep's draw.
    ExpectPrinted(Blocks("mA_Hist.txt", m).back(), k.mCurrent.mA);
    ExpectPrinted(Blocks("mPsi_Hist.txt", 1).back(), k.mCurrent.mPsi.transpose());
    if (c.blocks == job.model.nMCSamples) {
      // Exactly the kept sweeps: their mean is the posterior mean.
      Array2D<double> sum = Array2D<double>::Zero(K, k.mnObservations);
      for (const auto& b : Blocks("mF_Hist.txt", K)) sum += b;
      ExpectPrinted(sum / c.blocks, k.mPosterior.mF);
    }

    const std::string first = ReadFile("mF_Hist.txt");
    job.Run();
    EXPECT_EQ(Blocks("mA_Hist.txt", m).size(), static_cast<std::size_t>(2 * c.blocks));
    EXPECT_EQ(ReadNumeric("mPib_Hist.txt").rows.size(), static_cast<std::size_t>(2 * c.blocks));
    EXPECT_EQ(ReadFile("mF_Hist.txt").rfind(first, 0), 0u);
    ExpectPrinted(Blocks("mA_Hist.txt", m).back(), k.mCurrent.mA);
  }
}

TEST(PlainRun, SeedReproducesTheSummaryFiles) {
  const std::vector<std::string> summary = {
      "mA.txt",  "mBz.txt",      "mF.txt", "mPsi.txt",  "mTau.txt", "mAlpha.txt", "mG.txt",
      "mPib.txt", "mPostPib.txt", "mZ.txt", "mPib2.txt", "mT.txt"};
  auto runTwice = [&](bool seeded) {
    TempDir dir;
    SimulationSettings s = SmallJob();
    s.mnBinary = 1;
    s.mResponseMask = 0.2;
    s.mbSeedGiven = seeded;
    Prepare(s);
    std::vector<std::vector<std::string>> runs(2);
    for (auto& run : runs) {
      EXPECT_EQ(RunBinary().code, 0);
      for (const auto& name : summary) run.push_back(ReadFile(name));
    }
    return runs;
  };
  const auto seeded = runTwice(true);
  for (std::size_t i = 0; i < summary.size(); ++i) {
    EXPECT_FALSE(seeded[0][i].empty()) << summary[i];
    EXPECT_EQ(seeded[0][i], seeded[1][i]) << summary[i];
  }
  // Without Seed, two runs started one after the other (within the same
  // second, as a rule) differ.
  const auto unseeded = runTwice(false);
  EXPECT_NE(unseeded[0][0], unseeded[1][0]);  // mA.txt
  EXPECT_NE(unseeded[0][2], unseeded[1][2]);  // mF.txt
}

TEST(PlainRun, DesignRowsAndRescaledDesignLoadings) {
  struct Case {
    const char* name;
    bool constantColumn;  // the last design column holds one value throughout
  };
  for (const Case& c : {Case{"varying covariates", false}, Case{"a constant covariate", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SimulationSettings s = SmallJob();
    s.mnCovariates = 2;
    s.mnContinuous = 1;
    SimulatedData d = Prepare(s);
    const Eigen::Index nH = 3, n = s.mnObservations;
    if (c.constantColumn) {
      d.mH.col(nH - 1).setConstant(0.5);
      KovaData::SaveData("h.txt", d.mH);
    }

    ASSERT_EQ(RunBinary().code, 0);
    const NumericFile f = ReadNumeric("mF.txt");
    const NumericFile h = ReadNumeric("h.txt");
    ASSERT_GE(f.rows.size(), static_cast<std::size_t>(nH));
    ASSERT_EQ(h.rows.size(), static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < nH; ++i) {
      ASSERT_EQ(f.rows[i].size(), static_cast<std::size_t>(n));
      for (Eigen::Index j = 0; j < n; ++j)
        EXPECT_NEAR(f.rows[i][j], h.rows[j][i], 1e-6 * std::abs(h.rows[j][i]));
    }
    EXPECT_TRUE(ReadNumeric("mA.txt").finite);

    InProcess job;
    const KovaResult sums = job.RunKeepingSums();
    const Kova& k = job.kova;
    const Array2D<double> raw =
        (sums.mBz.array() > 0).select(sums.mA.array() / sums.mBz.array(), 0.0).matrix();
    const double N = job.model.nMCSamples;
    EXPECT_EQ(k.mPosterior.mA.col(0), raw.col(0));
    for (Eigen::Index o = 1; o < nH; ++o) {
      const Eigen::VectorXd x = k.mH.col(o);
      double v = (x.array() - x.mean()).square().sum() / static_cast<double>(n - 1);
      if (c.constantColumn && o == nH - 1) {
        EXPECT_EQ(v, 0);
        v = 1e-9;
      }
      EXPECT_GT(raw.col(o).cwiseAbs().maxCoeff(), 0);
      for (Eigen::Index i = 0; i < raw.rows(); ++i)
        EXPECT_NEAR(k.mPosterior.mA(i, o), raw(i, o) / std::sqrt(v),
                    1e-12 * std::abs(raw(i, o) / std::sqrt(v)));
    }
    EXPECT_EQ(k.mPosterior.mF.topRows(nH), k.mH.transpose());
    const Eigen::Index rest = k.mPosterior.mF.rows() - nH;
    EXPECT_TRUE(k.mPosterior.mF.bottomRows(rest).isApprox(sums.mF.bottomRows(rest) / N, 1e-14));
  }
}

// The loader's failures are run through this program by the loader's own
// test; these are the ones the program refuses before or after loading.
TEST(PlainRun, FailuresEndWithOneLineAndNoOutputFile) {
  // Three X variables, four observations.
  const std::string job =
      "DataFile = d.txt\nNObservations = 4\nNVariables = 3\nNLatentFactors = 1\n"
      "Burnin = 1\nnMCSamples = 1\n";
  struct Case {
    const char* name;
    std::string settings;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"more latent factors than X variables", "NLatentFactors = 4\n",
       "NLatentFactors = 4 exceeds the number of X variables (3): each latent factor needs its "
       "own anchoring X variable\n"},
      {"prior mean of a probability at 1", "PriorPiMean = 1\n",
       "Invalid setting PriorPiMean = 1: it must lie strictly between 0 and 1\n"},
      {"negative burn-in", "Burnin = -5\n", "Burnin = -5 is negative\n"},
      {"screening chain without kept draws",
       "Evol = 1\nEvolVarIn = 1\nInclusionMethod = 2\nnMCSamples_Select = 0\n",
       "nMCSamples_Select = 0: the screening chain needs at least one kept draw\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile("parameters.txt", job + c.settings);
    WriteFile("d.txt", "2 1 3 1\n1 2 3 4\n4 3 1 2\n");
    const Outcome r = RunBinary();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, c.output);
    EXPECT_TRUE(OutputFiles().empty());
  }
}

// FactorSwaps = 1 reaches the sweep and is recorded: with the same Seed its
// run draws other numbers than the run without it, and its settings.txt
// says it ran with the move (a run without it writes no such line).
TEST(PlainRun, FactorSwapsTakesEffectAndIsRecorded) {
  auto run = [](const std::string& extra) {
    TempDir dir;
    SimulationSettings s = SmallJob();
    s.mnBinary = 1;
    s.mbSeedGiven = true;
    Prepare(s);
    std::ofstream("parameters.txt", std::ios::app) << extra;
    const Outcome o = RunBinary();
    EXPECT_EQ(o.code, 0) << o.output;
    return std::make_pair(ReadFile("mA.txt"), ReadFile("settings.txt"));
  };
  const auto [plainA, plainSettings] = run("");
  const auto [swapA, swapSettings] = run("FactorSwaps = 1\n");
  EXPECT_NE(plainA, swapA);
  EXPECT_EQ(plainSettings.find("FactorSwaps"), std::string::npos);
  EXPECT_NE(swapSettings.find("FactorSwaps = 1\n"), std::string::npos);
}

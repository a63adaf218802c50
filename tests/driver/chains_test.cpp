// Runs of several chains end to end: the chain directories, the pooled
// summary files against the chains' own, results that depend on the seed and
// the number of chains but not on the threads, the diagnostics table and its
// warning, and the settings a run of several chains refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulate.h"
#include "tests/driver/chain_fixture.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kSummary = {"mA.txt",   "mBz.txt",     "mF.txt", "mPsi.txt",
                                           "mTau.txt", "mAlpha.txt",  "mPib.txt",
                                           "mPostPib.txt", "mZ.txt"};

// Within the six significant digits the files are written with, after an
// average of two printed values.
void ExpectNear(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 2e-5 * (1 + std::abs(want))) << what;
}

}  // namespace

TEST(Chains, PooledFilesPoolTheChainsAndThreadsDoNotChangeThem) {
  std::map<std::string, std::string> runs[3];
  const std::string settings[3] = {"Chains = 2\nThreads = 1\n", "Chains = 2\nThreads = 2\n",
                                   "Chains = 3\nThreads = 2\n"};
  for (int r = 0; r < 3; ++r) {
    TempDir dir;
    Prepare(ChainJob(), settings[r]);
    const Outcome o = RunBinary();
    ASSERT_EQ(o.code, 0) << o.output;
    EXPECT_EQ(o.output.find("Chains seeded from"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.substr(o.output.size() - 5), "done\n");
    runs[r] = AllFiles();
    if (r != 0) continue;

    // The pooled posterior over equal numbers of draws: psi, the inclusion
    // frequencies and every plain mean are the chains' averages; a loading's
    // mean is weighted by the draws that include it.
    for (const std::string& name : kSummary) {
      SCOPED_TRACE(name);
      const auto pooled = NumberRows(name), one = NumberRows("chain1/" + name),
                 two = NumberRows("chain2/" + name);
      ASSERT_EQ(pooled.size(), one.size());
      ASSERT_EQ(pooled.size(), two.size());
      if (name == "mA.txt") continue;
      for (std::size_t i = 0; i < pooled.size(); ++i)
        for (std::size_t j = 0; j < pooled[i].size(); ++j)
          ExpectNear(pooled[i][j], (one[i][j] + two[i][j]) / 2, name);
    }
    const auto a = NumberRows("mA.txt"), a1 = NumberRows("chain1/mA.txt"),
               a2 = NumberRows("chain2/mA.txt");
    const auto b1 = NumberRows("chain1/mBz.txt"), b2 = NumberRows("chain2/mBz.txt");
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = 0; j < a[i].size(); ++j) {
        if (b1[i][j] + b2[i][j] == 0) continue;
        const double want = (a1[i][j] * b1[i][j] + a2[i][j] * b2[i][j]) / (b1[i][j] + b2[i][j]);
        EXPECT_NEAR(a[i][j], want, 1e-4 * (1 + std::abs(want))) << "mA " << i << "," << j;
      }
    // Independent streams: the chains' draws differ.
    EXPECT_NE(ReadFile("chain1/mF.txt"), ReadFile("chain2/mF.txt"));
    EXPECT_NE(ReadFile("chain1/mPsi.txt"), ReadFile("chain2/mPsi.txt"));
    // The settings repeat the run.
    const std::string used = ReadFile("settings.txt");
    EXPECT_NE(used.find("\nChains = 2\nSeed = 6\n"), std::string::npos) << used;
  }
  // Every file but the parameter file that asked for other threads.
  for (const auto& [name, text] : runs[0]) {
    if (name == "parameters.txt") continue;
    EXPECT_EQ(runs[1][name], text) << name;
  }
  EXPECT_EQ(runs[1].size(), runs[0].size());
  // A chain is its seed and number alone: chains 1 and 2 of three chains
  // are those of two, and only the pooled files change.
  for (const auto& [name, text] : runs[0]) {
    if (name.rfind("chain", 0) != 0 || name.find("settings.txt") != std::string::npos) continue;
    EXPECT_EQ(runs[2][name], text) << name;
  }
  EXPECT_NE(runs[2]["mF.txt"], runs[0]["mF.txt"]);
  EXPECT_TRUE(runs[2].count("chain3/mA.txt"));
}

// Without a Seed the run draws one, says which, and writes it into
// settings.txt, which as a parameter file repeats the run exactly.
TEST(Chains, AClockSeedIsWrittenDownAndRepeatsTheRun) {
  TempDir dir;
  SimulationSettings s = ChainJob();
  s.mbSeedGiven = false;
  Prepare(s, "Chains = 2\n");
  const Outcome first = RunBinary();
  ASSERT_EQ(first.code, 0) << first.output;
  const std::string tag = "Chains seeded from ";
  const std::size_t at = first.output.find(tag);
  ASSERT_NE(at, std::string::npos) << first.output;
  const std::string seed =
      first.output.substr(at + tag.size(), first.output.find('\n', at) - at - tag.size());
  EXPECT_NE(ReadFile("settings.txt").find("\nSeed = " + seed + "\n"), std::string::npos);
  const auto files = AllFiles();
  fs::create_directory("again");
  fs::copy_file("data.txt", "again/data.txt");
  fs::copy_file("settings.txt", "again/parameters.txt");
  fs::current_path("again");
  const Outcome second = RunBinary();
  ASSERT_EQ(second.code, 0) << second.output;
  // A seed the file gives is not said again.
  EXPECT_EQ(second.output.find(tag), std::string::npos);
  for (const auto& [name, text] : AllFiles()) {
    if (name == "parameters.txt") continue;
    ASSERT_TRUE(files.count(name)) << name;
    EXPECT_EQ(files.at(name), text) << name;
  }
  fs::current_path("..");
}

// With one chain: no chain directory, and the files of a run without the
// key, its diagnostics of the one chain included.
TEST(Chains, OneChainWritesWhatARunWithoutTheKeyWrites) {
  TempDir dir;
  Prepare(ChainJob(), "");
  ASSERT_EQ(RunBinary().code, 0);
  const auto before = AllFiles();
  EXPECT_TRUE(before.count("diagnostics.tsv"));
  EXPECT_FALSE(fs::exists("chain1"));
  std::ofstream("parameters.txt", std::ios::app) << "Chains = 1\nThreads = 2\n";
  const Outcome o = RunBinary();
  ASSERT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output.find("Chain"), std::string::npos);
  const auto after = AllFiles();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, text] : before) {
    if (name == "parameters.txt") continue;
    EXPECT_EQ(after.at(name), text) << name;
  }
}

TEST(Chains, DiagnosticsHaveARowPerTrackedScalarAndShortChainsAreFlagged) {
  struct Case {
    const char* name;
    std::string extra;
    std::string warning;  // the start of the line on standard error
  };
  const std::vector<Case> cases = {
      // Bulk ESS cannot reach 100 per chain from 2 x 30 draws.
      {"short chains", "Chains = 2\nBurnin = 0\nnMCSamples = 30\n",
       "Warning: the chains have not converged: largest R-hat "},
      {"too few draws to judge", "Chains = 2\nBurnin = 0\nnMCSamples = 3\n",
       "Warning: too few kept draws per chain to judge whether the chains have converged"},
      // One chain is judged by its halves, and its ESS against 100.
      {"one short chain", "Burnin = 0\nnMCSamples = 30\n",
       "Warning: the chain has not converged: largest R-hat "},
      {"one chain too short to judge", "Burnin = 0\nnMCSamples = 3\n",
       "Warning: too few kept draws to judge whether the chain has converged (at least 4 are "
       "needed); see diagnostics.tsv\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Prepare(ChainJob(), c.extra);
    const Outcome o = RunBinary();
    ASSERT_EQ(o.code, 0) << o.output;
    EXPECT_NE(o.output.find("\n" + c.warning), std::string::npos) << o.output;

    std::istringstream table(ReadFile("diagnostics.tsv"));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\tmean\tsd\tmcse");
    // m = 2 response rows + 12 X rows; K = 1 design + 2 response + 2 latent.
    const int m = 14, q = 2, K = 5;
    std::vector<std::string> names;
    std::set<std::string> statuses;
    while (std::getline(table, line)) {
      std::vector<std::string> cells;
      std::istringstream row(line);
      std::string cell;
      while (std::getline(row, cell, '\t')) cells.push_back(cell);
      ASSERT_EQ(cells.size(), 9u) << line;
      names.push_back(cells[0]);
      statuses.insert(cells[5]);
      for (int i = 1; i <= 4; ++i) {
        if (cells[i] == "NA" || cells[i] == "inf") continue;
        char* end = nullptr;
        const double x = std::strtod(cells[i].c_str(), &end);
        EXPECT_TRUE(*end == '\0' && std::isfinite(x) && x > 0) << line;
      }
    }
    // The fixed scalars, then the inclusion of the loadings included in more
    // than a fifth of the draws: here at least each response row's on its
    // own factor, which every draw includes.
    const std::size_t fixed = m + q * K + K + 1;
    ASSERT_GE(names.size(), fixed + q);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(names[m].rfind("loading[", 0), 0u);
    EXPECT_EQ(names[fixed - 1], "alpha");
    for (std::size_t k = fixed; k < names.size(); ++k)
      EXPECT_EQ(names[k].rfind("included[", 0), 0u) << names[k];
    EXPECT_NE(std::find(names.begin(), names.end(), "included[y1,factor_y1]"), names.end());
    // Pooled tables say whether the chains agree on each row; one chain's
    // tables have no chains to compare.
    const std::string loadings = ReadFile("loadings.tsv");
    const bool chains = c.extra.find("Chains = 2") != std::string::npos;
    EXPECT_EQ(loadings.substr(0, loadings.find('\n')),
              std::string("variable\tfactor\tinclusion_probability\tloading\tsd\tq05\tq95") +
                  (chains ? "\tchains_agree\trhat\tchain_probabilities\tchain_loadings" : ""));
    for (const std::string& status : statuses)
      EXPECT_TRUE(status == "ok" || status == "not converged" || status == "low ess" ||
                  status == "constant" || status == "too few draws")
          << status;
  }
}

TEST(Chains, SettingsThatASeveralChainRunRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "Chains = 2\nCheckpoint = 10\n",
       "Checkpoints are written and resumed with one chain only, not with Chains = 2"},
      {{"--resume"}, "Chains = 3\n",
       "Checkpoints are written and resumed with one chain only, not with Chains = 3"},
      {{}, "Chains = 0\n",
       "Chains = 0 must be at least 1: it is the number of independent chains to run"},
      {{}, "Chains = 2\nThreads = -2\n",
       "Threads = -2 is negative: it must be 0 (one thread per core) or the number of threads to "
       "use"},
      {{}, "Chains = 2\nEvol = 1\nEvolVarIn = 2\n",
       "Chains = 2 applies to the plain mode only: the evolutionary search (Evol = 1) runs one "
       "chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    TempDir dir;
    Prepare(ChainJob(), c.extra);
    const Outcome o = RunBinary(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.output, c.line + "\n");
    EXPECT_TRUE(OutputFiles().empty());
    EXPECT_FALSE(fs::exists("chain1"));
  }
  // A file where a chain directory should go.
  TempDir dir;
  Prepare(ChainJob(), "Chains = 2\n");
  WriteFile("chain2", "mine");
  const Outcome o = RunBinary();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output,
            "chain2 in the working directory is a file, not a directory; kova writes results into "
            "a directory of that name: remove it or run kova in another directory\n");
  EXPECT_TRUE(OutputFiles().empty());
  EXPECT_EQ(ReadFile("chain2"), "mine");
}

// A run whose results cannot all be written (a file size limit) replaces
// none of them: not the pooled files, not any chain's. kova ignores the
// limit's signal, so the failed write ends the run with its line.
TEST(Chains, ARunThatCannotWriteItsResultsLeavesEveryResultAsItWas) {
  TempDir dir;
  Prepare(ChainJob(), "Chains = 3\nThreads = 2\n");
  ASSERT_EQ(RunBinary().code, 0);
  std::ofstream("parameters.txt", std::ios::app) << "Seed = 9\n";
  const auto before = AllFiles();
  ASSERT_GT(before.at("diagnostics.tsv").size(), 1024u);
  const Outcome o = RunCommand("ulimit -f 2; exec " KOVA_BINARY_DIR "/kova 2>&1");
  EXPECT_EQ(o.code, 1);
  // The chains' records of draws, written as they run, may meet the limit
  // first: then the line is a chain's.
  EXPECT_NE(o.output.find("Failed to write file "), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("\ndone"), std::string::npos);
  EXPECT_EQ(AllFiles(), before);
}

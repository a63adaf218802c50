// A chain's rows on several threads: the blocks of its row passes draw from
// their own substreams and their sums are reduced in block order, so every
// file a run writes is the same, byte for byte, whatever Threads is.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/simulate.h"
#include "tests/driver/chain_fixture.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

// More rows than three blocks of 64 and more X rows than two, with every
// kind of response, missing responses, masked X entries spread over the X
// blocks and held-out observations: every row pass has blocks to share, and
// the imputations change the rows' norms on the threads.
SimulationSettings ThreadsJob() {
  SimulationSettings s;
  s.mnObservations = 24;
  s.mnX = 190;
  s.mnFactors = 2;
  s.mnBinary = 1;
  s.mnCategorical = 1;
  s.mnSurvival = 1;
  s.mCensor = 0.3;
  s.mnContinuous = 1;
  s.mResponseMask = 0.1;
  s.mXMask = 0.1;
  s.mWeightsZero = 0.1;
  s.mBurnin = 8;
  s.mnSamples = 12;
  s.mNonGaussian = 1;
  s.mSeed = 11;
  s.mbSeedGiven = true;
  return s;
}

}  // namespace

TEST(Threads, ResultFilesAreTheSameWhateverTheThreads) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<int> threads;
  };
  const Case cases[] = {
      {"one chain", "History = 4\n", {1, 2, 4}},
      // Two chains on four threads: two row threads each.
      {"two chains", "Chains = 2\nHistory = 4\n", {1, 4}},
      {"one chain, per-column inclusion probabilities", "PriorPiStandard = 0\n", {1, 3}},
      // The search's fits and its screening chains over every candidate.
      {"the search", "Evol = 1\nEvolVarIn = 20\nEvolMaximumFactors = 2\n", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> first;
    for (const int threads : c.threads) {
      SCOPED_TRACE("Threads = " + std::to_string(threads));
      TempDir dir;
      Prepare(ThreadsJob(), c.extra + "Threads = " + std::to_string(threads) + "\n");
      const Limited run = RunLimited({});
      ASSERT_EQ(run.code, 0) << run.output;
      std::map<std::string, std::string> files = AllFiles();
      files.erase("parameters.txt");
      if (first.empty()) {
        first = std::move(files);
        // Enough was written for the comparison to mean something.
        ASSERT_TRUE(first.count("mA.txt"));
        ASSERT_TRUE(first.count("mPsi.txt"));
        continue;
      }
      EXPECT_EQ(files.size(), first.size());
      for (const auto& [name, text] : first) {
        ASSERT_TRUE(files.count(name)) << name;
        EXPECT_TRUE(files.at(name) == text) << name << " differs";
      }
    }
  }
}

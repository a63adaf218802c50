// A plain run killed at a random moment and continued with --resume writes
// the same files, byte for byte, as a run that was never stopped; a
// checkpoint that does not belong to the settings or the data is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "sim/simulate.h"
#include "tests/driver/kill_fixture.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace fs = std::filesystem;

namespace {

// Kills kova `delay` after its first checkpoint appeared.
bool KillAfterFirstCheckpoint(std::chrono::milliseconds delay) {
  return KillOnceFilesAppear({"kova.checkpoint"}, delay);
}

// Appends, so a key already in the file appears twice; the tests count on the later line winning,
// as with Checkpoint = 0 after Checkpoint = 10. The stream closes on return, so the text is on
// file before kova starts.
void AddSettings(const std::string& extra) {
  std::ofstream out("parameters.txt", std::ios::app);
  out << extra;
}

}  // namespace

TEST(Checkpoint, KilledAndResumedRunWritesTheFilesOfAnUninterruptedOne) {
  struct Case {
    const char* name;
    SimulationSettings sim;
    const char* settings;
  };
  SimulationSettings gaussian;
  gaussian.mnBinary = 1;
  gaussian.mnContinuous = 1;
  gaussian.mResponseMask = 0.2;
  gaussian.mNonGaussian = 0;
  SimulationSettings mixture;
  mixture.mnCategorical = 1;
  mixture.mnSurvival = 1;
  mixture.mCensor = 0.3;
  mixture.mnContinuous = 1;
  mixture.mXMask = 0.05;
  mixture.mWeightsZero = 0.1;
  mixture.mnCovariates = 1;
  // Keeps the binary and continuous responses and the 0.2 response mask of the first case; only
  // the factors' distribution changes.
  SimulationSettings gPrior = gaussian;
  gPrior.mNonGaussian = 1;
  const Case cases[] = {
      {"Gaussian factors, binary and continuous", gaussian, "History = 40\n"},
      {"mixture with inverse-Wishart, every response kind, masks, held out", mixture,
       "InverseWishart = 1\nInverseWishartt0 = 5\nHistory = 25\nNBinaryResponses = 0\n"},
      {"g-prior mixture", gPrior, "GPrior = 1\nHistory = 30\nPriorPiStandard = 1\n"},
  };
  // Declared outside the loop so that each case draws a new delay instead of repeating the first.
  Uniform uniform;
  // Taken by value because the sizes, sweeps and seed are filled in below, while the table itself
  // is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.sim.mnObservations = 60;
    c.sim.mnX = 120;
    c.sim.mnFactors = 2;
    c.sim.mBurnin = 700;
    c.sim.mnSamples = 800;
    c.sim.mSeed = 5;
    c.sim.mbSeedGiven = true;
    // Simulated once and written into both directories with the same settings, so up to the kill
    // the two runs have identical input.
    const SimulatedData d = Simulate(c.sim);
    const std::string settings = std::string(c.settings) + "Checkpoint = 10\nPrintIteration = 0\n";

    // Must live until the end of the iteration: its files are read again in the last comparison,
    // after the second directory has become the working one.
    TempDir whole;
    WriteSimulation(d, c.sim, ".");
    AddSettings(settings);
    const Outcome done = RunBinary();
    ASSERT_EQ(done.code, 0) << done.output;
    EXPECT_FALSE(fs::exists("kova.checkpoint")) << "a finished run leaves no checkpoint";
    const fs::path wholeDir = whole.Path();

    TempDir stopped;
    WriteSimulation(d, c.sim, ".");
    AddSettings(settings);
    // Whole milliseconds, the fraction cut off: a draw of 0.5 waits 150 ms. The sweeps above must
    // keep the run going longer than this after its first checkpoint, or the assertion below
    // fails.
    const auto delay = std::chrono::milliseconds(static_cast<int>(300 * uniform.Next()));
    ASSERT_TRUE(KillAfterFirstCheckpoint(delay)) << "the run ended before it could be killed";
    // Resumed without further checkpoints (a key the checkpoint does not
    // depend on): the files are the same, and none is left behind.
    AddSettings("Checkpoint = 0\n");
    const Outcome resumed = RunBinary({"--resume"});
    ASSERT_EQ(resumed.code, 0) << resumed.output;
    EXPECT_FALSE(fs::exists("kova.checkpoint"));
    EXPECT_NE(resumed.output.find("Resumed from kova.checkpoint after sweep "), std::string::npos);

    const std::set<std::string> files = OutputFiles();
    // OutputFiles looks in the working directory, so the lambda steps into the uninterrupted run's
    // directory and back. Comparing the sets first matters because the loop below goes through the
    // resumed run's names only and would not notice a file that run failed to write.
    ASSERT_EQ(files, [&] {
      const fs::path here = fs::current_path();
      fs::current_path(wholeDir);
      const std::set<std::string> names = OutputFiles();
      fs::current_path(here);
      return names;
    }());
    // Each case sets History, so a comparison without this file would have skipped the history
    // output.
    EXPECT_TRUE(files.count("mA_Hist.txt"));
    // Comparing inside EXPECT_TRUE makes a mismatch print the file's name rather than both texts
    // in full.
    for (const std::string& name : files)
      EXPECT_TRUE(ReadFile(name) == ReadFile((wholeDir / name).string())) << name << " differs";
  }
}

TEST(Checkpoint, ForeignOrDamagedCheckpointIsRefused) {
  SimulationSettings sim;
  sim.mnObservations = 30;
  sim.mnX = 40;
  sim.mnFactors = 2;
  sim.mnContinuous = 1;
  sim.mBurnin = 20;
  sim.mnSamples = 20;
  sim.mNonGaussian = 0;
  sim.mbSeedGiven = true;
  TempDir dir;
  WriteSimulation(Simulate(sim), sim, ".");
  AddSettings("PrintIteration = 0\n");
  const std::string data = ReadFile("data.txt");

  // A checkpoint as a stopped run leaves it (a finished run removes its own).
  AddSettings("Checkpoint = 10\nBurnin = 4000\nnMCSamples = 4000\n");
  // With 4000 burn-in and 4000 sampling sweeps the run is still busy when killed at once; had it
  // finished, it would have removed the checkpoint.
  ASSERT_TRUE(KillAfterFirstCheckpoint(std::chrono::milliseconds(0)));
  ASSERT_TRUE(fs::exists("kova.checkpoint"));
  const std::string checkpoint = ReadFile("kova.checkpoint");
  // Read after the last AddSettings, so these are exactly the settings the checkpoint was written
  // under. An earlier copy would make the other cases fail for their settings instead of their own
  // fault.
  const std::string good = ReadFile("parameters.txt");

  struct Case {
    const char* name;
    std::string parameters, data, checkpoint;
    const char* message;
  };
  std::string cut = checkpoint.substr(0, checkpoint.size() / 2);
  std::string otherData = data;
  // Flipping the lowest bit turns 4 into 5 or 9 into 8: still a digit, so the table parses and
  // keeps its length, and only the value differs.
  otherData[otherData.find('.') + 1] ^= 1;  // one digit of one number
  const Case cases[] = {
      {"other settings", good + "PriorPsia = 3\n", data, checkpoint, "with other settings"},
      {"other data", good, otherData, checkpoint, "for other data"},
      {"cut short", good, data, cut, "is damaged or incomplete"},
      {"not a checkpoint", good, data, "hello\n", "is not a kova checkpoint"},
      {"evolutionary mode", good + "Evol = 1\n", data, checkpoint, "plain mode only"},
  };
  // All four files are written anew for each case, so nothing carries over from the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("parameters.txt", c.parameters);
    WriteFile("data.txt", c.data);
    WriteFile("kova.checkpoint", c.checkpoint);
    WriteFile("mA.txt", "untouched\n");
    const Outcome out = RunBinary({"--resume"});
    EXPECT_EQ(out.code, 1) << out.output;
    EXPECT_NE(out.output.find(c.message), std::string::npos) << out.output;
    EXPECT_EQ(ReadFile("mA.txt"), "untouched\n");
  }
  // The file has to go first, since a directory cannot be created under a name that a file holds.
  fs::remove("kova.checkpoint");
  fs::create_directory("kova.checkpoint");
  // The last case left Evol = 1 in the parameter file, which is refused with a message of its own.
  WriteFile("parameters.txt", good);
  WriteFile("data.txt", data);
  const Outcome notFile = RunBinary({"--resume"});
  EXPECT_EQ(notFile.code, 1);
  EXPECT_NE(notFile.output.find("is not a regular file"), std::string::npos) << notFile.output;
  // Removes the directory, which works only while it is empty, so that the next run finds no
  // checkpoint at all.
  fs::remove("kova.checkpoint");
  WriteFile("data.txt", data);
  const Outcome none = RunBinary({"--resume"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.output.find("Cannot open checkpoint file kova.checkpoint"), std::string::npos);
}

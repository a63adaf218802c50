// The result files of a run are one set: a run that fails leaves the set of
// the run before it, whole, and a run killed while renaming its set has it
// completed by the next start. Runs the real program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/simulate.h"
#include "tests/driver/run_fixture.h"
#include "tests/failure.h"
#include "tests/tempdir.h"
#include "util/atomicfile.h"

namespace fs = std::filesystem;

namespace {

// The program with writes limited to files of at most `blocks` x 512 bytes,
// failing as on a full disk rather than ending the process by signal.
Outcome RunOnFullDisk(int blocks) {
  return RunCommand("trap '' XFSZ; ulimit -f " + std::to_string(blocks) +
                    "; exec " KOVA_BINARY_DIR "/kova 2>&1");
}

std::string LastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

}  // namespace

TEST(ResultSet, RunThatFailsLeavesThePreviousResults) {
  struct Case {
    const char* mode;
    std::string settings;
    std::vector<std::string> files;  // besides the summary files
  };
  const std::vector<Case> cases = {
      {"plain", "", {"settings.txt", "layout.tsv", "loadings.tsv", "factors.tsv", "responses.tsv",
                     "variance.tsv"}},
      // The search writes its list every cycle: a failure after the first
      // cycle must not leave that list beside the previous run's summary.
      {"search", "Evol = 1\nEvolVarIn = 2\nPriorRhoMean = 0.1\n",
       {"mVariablesIn.txt", "mExternalProb.txt", "variables_in.tsv", "external_prob.tsv",
        "loadings.tsv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    SimulationSettings s;
    s.mnObservations = 100;
    s.mnX = 30;
    s.mnFactors = 2;
    s.mnBinary = 1;
    s.mBurnin = 5;
    s.mnSamples = 10;
    s.mNonGaussian = 0;
    s.mSeed = 3;
    s.mbSeedGiven = true;
    WriteSimulation(Simulate(s), s, ".");
    std::ofstream("parameters.txt", std::ios::app) << c.settings << "PrintIteration = 1000\n";
    const Outcome first = RunBinary();
    ASSERT_EQ(first.code, 0) << first.output;
    for (const std::string& name : c.files) EXPECT_TRUE(fs::exists(name)) << name;
    // 4 blocks of 512 bytes hold every input's temporaries but not mF.txt.
    ASSERT_GT(fs::file_size("mF.txt"), 4u * 512);

    // Another seed: a run that got through would change every file.
    std::ofstream("parameters.txt", std::ios::app) << "Seed = 11\n";
    const auto before = Snapshot();
    const Outcome failed = RunOnFullDisk(4);
    EXPECT_EQ(failed.code, 1);
    // A summary file, or the record of draws that a plain run writes as it goes.
    EXPECT_EQ(LastLine(failed.output).rfind("Failed to write file ", 0), 0u) << failed.output;
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST(ResultSet, NextStartCompletesACommitCutShort) {
  TempDir dir;
  WriteFile("mA.txt", "old");
  WriteFile("mBz.txt", "old");
  {
    // A commit cut short after its first rename: a directory that appears
    // in place of mA.txt blocks the second.
    FileSet set;
    set.Write("mBz.txt", [](std::ostream& out) { out << "new"; });
    set.Write("mA.txt", [](std::ostream& out) { out << "new"; });
    fs::remove("mA.txt");
    fs::create_directories("mA.txt/in");
    Failure([&] { set.Commit(); });
    fs::remove_all("mA.txt");
    WriteFile("mA.txt", "old");
  }
  ASSERT_TRUE(fs::exists(kCommitRecord));
  const Outcome r = RunBinary({"missing.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output,
            "Completed the result files of an interrupted run\n"
            "Failed to open the model file! missing.txt (No such file or directory)\n"
            "Loading parameters file failed\n");
  const std::map<std::string, std::string> after = {{"mA.txt", "new"}, {"mBz.txt", "new"}};
  EXPECT_EQ(Snapshot(), after);
}

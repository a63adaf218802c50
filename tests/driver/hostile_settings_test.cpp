// Hostile settings and a tampered checkpoint, run through the real program:
// values that are not numbers, prior settings that make a prior degenerate,
// more chains than a run can hold, a numerical failure inside a sweep, a
// damaged or older checkpoint, and the search's screening chain with a
// categorical response. Each case has its exit code and a fragment of its
// last line; a refused run leaves the working directory exactly as it was,
// the result file of an earlier run and any checkpoint included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "evo/kovaevo.h"
#include "settings/model.h"
#include "sim/simulate.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace {

struct Case {
  const char* name;
  std::string parameters;  // the whole parameter file p.txt
  std::map<std::string, std::string> files;
  int code;
  std::string fragment;  // in the last line of a refused run, anywhere in a finished one's
  std::vector<std::string> args = {"p.txt"};
  std::function<void()> setup = nullptr;
};

std::string LastLine(const std::string& output) {
  std::istringstream in(output);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = line;
  return last;
}

// The checkpoint the program would write for p.txt at its start (sweep 0),
// made by the sampler in this process.
void WriteCheckpoint() {
  Model model;
  testing::internal::CaptureStdout();
  const bool loaded = model.Load("p.txt");
  if (loaded) {
    KovaEvo sampler;
    if (model.Seed > 0) Random::SetFixedSeed(model.Seed);
    sampler.LoadData(model);
    sampler.Initialise(model, 0);
    sampler.SaveCheckpoint(Kova::kCheckpointFile, 0, model);
  }
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded) << output;
}

// The checkpoint with one bit flipped at the byte `at` gives for its size.
std::function<void()> FlippedCheckpoint(std::function<std::size_t(std::size_t)> at) {
  return [at] {
    WriteCheckpoint();
    std::string bytes = ReadFile(Kova::kCheckpointFile);
    bytes[at(bytes.size())] ^= 0x10;
    WriteFile(Kova::kCheckpointFile, bytes);
  };
}

// A search with screening whose data file has a categorical response, as
// the simulator writes it: parameters.txt and data.txt.
void WriteCategoricalSearch() {
  SimulationSettings sim;
  sim.mnCategorical = 1;
  sim.mnX = 20;
  sim.mnObservations = 16;
  sim.mBurnin = 5;
  sim.mnSamples = 5;
  sim.mSeed = 3;
  sim.mbSeedGiven = true;
  WriteSimulation(Simulate(sim), sim, ".");
  std::ofstream("parameters.txt", std::ios::app)
      << "Evol = 1\nEvolVarIn = 3\nInclusionMethod = 2\nBurnin_Select = 2\n"
         "nMCSamples_Select = 2\nPrintIteration = 0\n";
}

std::vector<Case> Catalogue() {
  const std::string job = kJob;
  const std::string between = ": it must lie between 1e-10 and 1e+10";
  const std::string damaged =
      "Checkpoint file kova.checkpoint is damaged or incomplete (its checksum does not match); "
      "start the run again without --resume";
  const std::vector<std::string> resume = {"--resume", "p.txt"};
  // The header of the version before the checksum, on a file of this one.
  const auto older = [] {
    WriteCheckpoint();
    std::string bytes = ReadFile(Kova::kCheckpointFile);
    bytes.replace(0, bytes.find('\n'), "kova checkpoint 3");
    WriteFile(Kova::kCheckpointFile, bytes);
  };

  return {
      // Controls: what the checks below must still let through.
      {"the base job", job, {}, 0, "done"},
      {"a number followed by a comment", job + "Burnin = 1 # one sweep\n", {}, 0, "done"},
      {"prior settings at the ends of their range",
       job + "InverseWishart = 1\nPriorTauLatenta = 1e-10\nPriorTauLatentb = 1e10\n"
             "PriorPsia = 1e10\nPriorPsib = 1e-10\nPriorInterceptVar = 1e10\n",
       {}, 0, "done"},
      {"an intact checkpoint resumes", job, {}, 0, "Resumed from kova.checkpoint after sweep 0",
       resume, WriteCheckpoint},

      // The screening chain of a search sizes its categorical level records.
      {"search with screening and a categorical response", "", {}, 0, "done",
       {"parameters.txt"}, WriteCategoricalSearch},

      // Values that are not a number of their setting's kind, quoted as written.
      {"nMCSamples = abc", job + "nMCSamples = abc\n", {}, 1,
       "Value 'abc' of nMCSamples in p.txt is not a whole number"},
      {"Burnin = 1e4", job + "Burnin = 1e4\n", {}, 1,
       "Value '1e4' of Burnin in p.txt is not a whole number"},
      {"NLatentFactors = 1.5", job + "N Latent Factors = 1.5\n", {}, 1,
       "Value '1.5' of NLatentFactors in p.txt is not a whole number"},
      {"Chains = Two", job + "Chains = Two\n", {}, 1,
       "Value 'Two' of Chains in p.txt is not a whole number"},
      {"PriorPsib = 2x", job + "PriorPsib = 2x\n", {}, 1,
       "Value '2x' of PriorPsib in p.txt is not a number"},
      {"alpha = Inf", job + "alpha = Inf\n", {}, 1,
       "Value 'Inf' of alpha in p.txt is not a number"},
      {"EvolIncludeVariableThreshold = none", job + kEvol + "EvolIncludeVariableThreshold = none\n",
       {}, 1, "Value 'none' of EvolIncludeVariableThreshold in p.txt is not a number"},

      // Prior settings that make a prior degenerate.
      {"inverse-Wishart scale of 1e307",
       job + "InverseWishart = 1\nPriorTauLatenta = 1e-207\nPriorTauLatentb = 1e100\n", {}, 1,
       "Invalid setting PriorTauLatenta = 1e-207" + between},
      {"subnormal PriorPsib", job + "PriorPsib = 4.9e-324\n", {}, 1,
       "Invalid setting PriorPsib = 4.9e-324" + between},
      {"PriorInterceptVar = 1e12", job + "PriorInterceptVar = 1e12\n", {}, 1,
       "Invalid setting PriorInterceptVar = 1e12" + between},
      {"beta shape of 2e-13", job + "PriorRhoMean = 1e-15\n", {}, 1,
       "Invalid settings PriorRhoN = 200 and PriorRhoMean = 1e-15: the shapes of their beta "
       "prior"},

      // A numerical failure inside a sweep names the sweep and the update.
      {"g-prior with no loading to anchor its scale", job + "GPrior = 1\nShapeOfB = 0\n", {}, 1,
       "Factor update (g-prior) failed: A' Psi^-1 A is not positive definite (at sweep 1, in the "
       "factor update)"},

      // More chains than a run holds: refused before a directory is made.
      {"Chains = 1000000", job + "Chains = 1000000\nnMCSamples = 1\n", {}, 1,
       "Chains = 1000000 is more than kova runs at once (at most 1000)"},

      // A checkpoint that is not the one its run wrote.
      {"one bit flipped in the middle of the checkpoint", job, {}, 1, damaged, resume,
       FlippedCheckpoint([](std::size_t size) { return size / 2; })},
      {"one bit flipped in the last byte before the checksum", job, {}, 1, damaged, resume,
       FlippedCheckpoint([](std::size_t size) { return size - 9; })},
      {"one bit flipped in the checksum", job, {}, 1, damaged, resume,
       FlippedCheckpoint([](std::size_t size) { return size - 1; })},
      {"checkpoint of the version before the checksum", job, {}, 1,
       "Checkpoint file kova.checkpoint was written by another version of kova; start the run "
       "again without --resume",
       resume, older},
  };
}

}  // namespace

TEST(HostileSettings, EachEndsAsItShouldAndARefusedRunTouchesNothing) {
  for (const Case& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile("d.txt", kData);
    if (!c.parameters.empty()) WriteFile("p.txt", c.parameters);
    for (const auto& [name, text] : c.files) WriteFile(name, text);
    if (c.setup) c.setup();
    WriteFile("mA.txt", kEarlier);
    const std::map<std::string, std::string> before = Snapshot();

    const Limited r = RunLimited(c.args);
    ASSERT_FALSE(r.timedOut) << "no end after " << kSeconds << " s";
    EXPECT_EQ(r.code, c.code) << r.output.substr(0, 2000);
    if (c.code == 0) {
      EXPECT_NE(r.output.find(c.fragment), std::string::npos) << r.output.substr(0, 2000);
      EXPECT_EQ(LastLine(r.output), "done");
      EXPECT_NE(ReadFile("mA.txt"), kEarlier);
    } else {
      EXPECT_NE(LastLine(r.output).find(c.fragment), std::string::npos)
          << r.output.substr(0, 2000);
      EXPECT_EQ(Snapshot(), before) << "a refused run changed the working directory";
    }
  }
}

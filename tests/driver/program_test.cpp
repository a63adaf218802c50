// The command line: the default switch and its spellings, the parameter
// file argument, the messages and exit codes, and the Seed setting. Each
// command line runs in-process and as the real program, whose exit code is
// seen only from outside; the Seed cases run in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/program.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

Outcome RunKova(std::vector<const char*> args) {
  args.insert(args.begin(), "kova");
  CaptureStdout();
  // The stream stays pinned (by the test or by the run's Seed) until the
  // test ends, so that a later run in the same test draws the same numbers.
  const int code = RunProgram(static_cast<int>(args.size()), args.data());
  return {code, GetCapturedStdout()};
}

const std::string kGolden = KOVA_FIXTURE_DIR "/default.parameters.txt";
const std::string kSaved = "Default Parameters are saved in 'default.parameters.txt'\n";
std::string NoFile(const std::string& name) {
  return "Failed to open the model file! " + name +
         " (No such file or directory)\nLoading parameters file failed\n";
}

// The smallest job that runs end to end: two X variables, three
// observations, one kept sweep.
const std::string kTinyJob =
    "DataFile = d.txt\nNObservations = 3\nNVariables = 2\nBurnin = 1\nnMCSamples = 1\n";
const std::string kNoLatent =
    "NLatentFactors = 0: the model has no latent factor, only the responses' own factors and the "
    "design; set NLatentFactors to fit some\n";
const std::string kTinyRun = kNoLatent + "Start loading file d.txt ... done\nDone init\ndone\n";
// One kept draw is too few to say whether the chain mixed: the real program
// says so on standard error, which the in-process run does not capture.
const std::string kTinyRunWarned =
    kNoLatent +
    "Start loading file d.txt ... done\nDone init\nWarning: too few kept draws to judge whether "
    "the chain has converged (at least 4 are needed); see diagnostics.tsv\ndone\n";

// The usage text, as --help prints it.
std::string Usage() {
  static const std::string text = RunBinary({"--help"}).output;
  return text;
}

void WriteTinyData() { WriteFile("d.txt", "1 2 4\n3 1 2\n"); }

}  // namespace

TEST(Program, CommandLineInProcessAndAsTheRealProgram) {
  struct Case {
    std::vector<const char*> args;
    std::string parameters;  // parameters.txt, none when empty
    std::string output;
    int code;
  };
  // A parameter file that would fail to load shows that the switch reads none.
  const std::string bogus = "Bogus = 1\n";
  const std::vector<Case> cases = {
      {{"-default"}, bogus, kSaved, 0},
      {{"-default", "extra"}, bogus, kSaved, 0},
      {{"-DEFAULT", "extra"}, bogus, kSaved, 0},
      {{"-Default", "extra"}, bogus, kSaved, 0},
      {{},
       "",
       NoFile("parameters.txt") +
           "Give kova a parameter file (kova PARAMFILE); kova -default writes one to start from, "
           "and kova --help says more\n",
       1},
      {{"-DeFault"}, "", "Unknown option -DeFault\n" + Usage(), 1},
      {{"good.txt", "--resum"}, "", "Unknown option --resum\n" + Usage(), 1},
      {{"--resume", "-x"}, "", "Unknown option -x\n" + Usage(), 1},
      {{"-dash.txt"}, "", kTinyRun, 0},
      {{"default"}, "", NoFile("default"), 1},
      {{"good.txt", "-default", "third"}, "", kTinyRun, 0},
      {{"bad.txt"}, "", "Unknown Parameter\nBogus = 1\nLoading parameters file failed\n", 1},
      // A likely typo gets the key it probably meant, spelled as files spell it.
      {{"typo.txt"},
       "",
       "Unknown Parameter\nnlatentfactor = 2\nDid you mean NLatentFactors?\n"
       "Loading parameters file failed\n",
       1},
      {{}, kTinyJob, kTinyRun, 0},
  };
  for (const Case& c : cases) {
    std::string line = "kova";
    for (const char* arg : c.args) line += std::string(" ") + arg;
    if (!c.parameters.empty()) line += " with parameters.txt";
    for (const bool real : {false, true}) {
      SCOPED_TRACE(line + (real ? ", real program" : ", in-process"));
      TempDir dir;
      WriteFile("good.txt", kTinyJob);
      WriteTinyData();
      WriteFile("bad.txt", "DataFile = d.txt\nBogus = 1\n");
      WriteFile("typo.txt", "DataFile = d.txt\nnlatentfactor = 2\n");
      WriteFile("-dash.txt", kTinyJob);
      if (!c.parameters.empty()) WriteFile("parameters.txt", c.parameters);
      const Outcome r = real ? RunBinary({c.args.begin(), c.args.end()}) : RunKova(c.args);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.output, real && c.output == kTinyRun ? kTinyRunWarned : c.output);
      // The defaults are written exactly when their saving is confirmed.
      const bool saved = c.output == kSaved;
      EXPECT_EQ(std::filesystem::exists("default.parameters.txt"), saved);
      if (saved) {
        EXPECT_EQ(ReadFile("default.parameters.txt"), ReadFile(kGolden));
      }
    }
  }
}

TEST(Program, HelpAndVersion) {
  TempDir dir;
  for (const char* help : {"--help", "-h"}) {
    const Outcome r = RunBinary({help, "ignored"});
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_EQ(r.output.rfind("Usage: kova [PARAMFILE]", 0), 0u) << r.output;
    for (const char* word : {"--resume", "-default", "Evol = 1", "loadings.tsv", "kova-report"})
      EXPECT_NE(r.output.find(word), std::string::npos) << help << " lacks " << word;
  }
  const Outcome v = RunBinary({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.output, std::string("kova ") + KOVA_VERSION + " (parameter file format 2.0)\n");
  // Neither reads nor writes a file.
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST(Program, InstallPutsTheProgramsAndTheHelpInPlace) {
  TempDir dir;
  const std::string prefix = (std::filesystem::current_path() / "prefix").string();
  const Outcome install =
      RunCommand("cmake --install '" KOVA_BINARY_DIR "' --prefix '" + prefix + "' 2>&1");
  ASSERT_EQ(install.code, 0) << install.output;
  for (const char* program : {"kova", "kova-simulate", "kova-compare", "kova-report"}) {
    const auto status = std::filesystem::status(prefix + "/bin/" + program);
    EXPECT_TRUE(std::filesystem::is_regular_file(status)) << program;
    EXPECT_NE(status.permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none)
        << program;
  }
  EXPECT_EQ(ReadFile(prefix + "/share/doc/kova/kova-help.txt"), Usage());
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/doc/kova/README.md"));
  const Outcome version = RunCommand("'" + prefix + "/bin/kova' --version");
  EXPECT_EQ(version.output, std::string("kova ") + KOVA_VERSION + " (parameter file format 2.0)\n");
}

TEST(Program, UnwritableDefaultFileIsNotConfirmed) {
  TempDir dir;
  std::filesystem::create_directory("default.parameters.txt");
  const Outcome r = RunKova({"-default"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "Failed to create file!\n");
}

TEST(Program, PositiveSeedFixesTheStream) {
  TempDir dir;
  const char* args[] = {"kova", "p.txt"};
  // Runs with the given Seed line from a different stream state each time,
  // then seeds as a sampler construction does, and returns the next draws.
  auto drawsAfterRun = [&](const std::string& seed, double before) {
    WriteFile("p.txt", kTinyJob + seed + "\n");
    WriteTinyData();
    Random::Set(before);
    CaptureStdout();
    EXPECT_EQ(RunProgram(2, args), 0);
    GetCapturedStdout();
    EXPECT_TRUE(Random::HasFixedSeed());
    Random::SeedFromClock();
    std::vector<double> draws;
    for (int i = 0; i < 5; ++i) draws.push_back(Random::Next());
    Random::ClearFixedSeed();
    return draws;
  };
  const std::vector<double> first = drawsAfterRun("Seed = 7", 0.1);
  EXPECT_EQ(drawsAfterRun("seed = 7", 0.6), first);
  EXPECT_NE(drawsAfterRun("Seed = 8", 0.1), first);
  // Large neighbours too: a seed that went through seed / (seed + 1) as a
  // double gave these two one stream.
  EXPECT_NE(drawsAfterRun("Seed = 2000000000", 0.1), drawsAfterRun("Seed = 2000000001", 0.1));

  // Seed = 0 draws a seed from the clock and writes it down, so that
  // settings.txt repeats the run.
  WriteFile("p.txt", kTinyJob + "Seed = 0\n");
  CaptureStdout();
  EXPECT_EQ(RunProgram(2, args), 0);
  GetCapturedStdout();
  const std::string settings = ReadFile("settings.txt");
  const std::size_t at = settings.find("\nSeed = ");
  ASSERT_NE(at, std::string::npos) << settings;
  EXPECT_GT(std::stol(settings.substr(at + 8)), 0) << settings;
  Random::SetFixedSeed(1);

  WriteFile("p.txt", "DataFile = d.txt\nSeed = -3\n");
  const Outcome r = RunKova({"p.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output,
            "Seed in p.txt is -3; it must be 0 (seed from the clock) or a positive integer\n");
}

// Inputs are found beside the parameter file (then in the working
// directory), and --out sends the results elsewhere, leaving the working
// directory as it was.
TEST(Program, InputsBesideTheParameterFileAndResultsWhereAsked) {
  TempDir dir;
  std::filesystem::create_directory("sub");
  WriteFile("sub/p.txt", kTinyJob + "Seed = 2\n");
  WriteFile("sub/d.txt", "1 2 4\n3 1 2\n");
  // Only in the working directory: found there, as before.
  WriteFile("sub/q.txt", "DataFile = only-here.txt\nNObservations = 3\nNVariables = 2\n"
                         "Burnin = 1\nnMCSamples = 1\n");
  WriteFile("only-here.txt", "1 2 4\n3 1 2\n");
  const Outcome beside = RunKova({"sub/p.txt"});
  EXPECT_EQ(beside.code, 0) << beside.output;
  const std::string loadings = ReadFile("mA.txt");
  EXPECT_NE(ReadFile("settings.txt").find("\nDataFile = sub/d.txt\n"), std::string::npos);
  EXPECT_EQ(RunKova({"sub/q.txt"}).code, 0);

  const auto before = Snapshot();
  const Outcome elsewhere = RunKova({"--out", "res/one", "sub/p.txt"});
  EXPECT_EQ(elsewhere.code, 0) << elsewhere.output;
  auto after = Snapshot();
  after.erase("res");
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadFile("res/one/mA.txt"), loadings);

  const Outcome missing = RunKova({"sub/p.txt", "--out"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.output, "--out needs a directory: kova --out DIR [PARAMFILE]\n");
  WriteFile("sub/r.txt", "DataFile = none.txt\nNObservations = 3\nNVariables = 2\n");
  const Outcome named = RunKova({"sub/r.txt"});
  EXPECT_NE(named.output.find("Failed to open the file sub/none.txt"), std::string::npos)
      << named.output;
}
